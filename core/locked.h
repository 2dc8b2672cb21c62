#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

// A mutex around a value that also carries an unusable mark: a holder that fails
// midway (an exception leaves the locked section) may have left the value half
// updated, so the mark is set and never cleared, and later takers get nothing.
template <class T>
class Locked {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)),
              owner_(std::exchange(other.owner_, nullptr)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) {
                owner_->unusable_ = true;
            }
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

      private:
        friend class Locked;
        Guard(std::unique_lock<std::mutex> lock, Locked* owner)
            : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        Locked* owner_;
        int exceptions_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    // None when the lock is unusable.
    std::optional<Guard> lock() {
        std::unique_lock lock(mutex_);
        if (unusable_) {
            return std::nullopt;
        }
        return Guard(std::move(lock), this);
    }

    bool unusable() const { return unusable_; }

  private:
    std::mutex mutex_;
    std::atomic<bool> unusable_{false};
    T value_{};
};

}  // namespace vt

#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

namespace detail {
struct UpdateSignalChannel {
    std::mutex mutex;
    std::condition_variable changed;
    bool sent = false;
    bool sender_open = true;
    bool receiver_open = true;
};
}  // namespace detail

// The sending end of the one-shot signal that releases a waiting update installer.
// Move-only. Dropping it without sending ends the receiver's wait without a message.
class UpdateSignalSender {
  public:
    UpdateSignalSender(UpdateSignalSender&&) noexcept = default;
    UpdateSignalSender& operator=(UpdateSignalSender&& other) noexcept;
    UpdateSignalSender(const UpdateSignalSender&) = delete;
    UpdateSignalSender& operator=(const UpdateSignalSender&) = delete;
    ~UpdateSignalSender();

    // Sends the one message. False when the receiver is gone (nothing was delivered) or
    // this end was already spent; the sender is spent afterwards either way.
    bool send();

  private:
    friend std::pair<UpdateSignalSender, class UpdateSignalReceiver> make_update_signal();
    explicit UpdateSignalSender(std::shared_ptr<detail::UpdateSignalChannel> channel)
        : channel_(std::move(channel)) {}
    void close();
    std::shared_ptr<detail::UpdateSignalChannel> channel_;
};

// The receiving end, kept by the update installer. Move-only; dropping it lets a later
// send learn that nobody waits any more.
class UpdateSignalReceiver {
  public:
    UpdateSignalReceiver(UpdateSignalReceiver&&) noexcept = default;
    UpdateSignalReceiver& operator=(UpdateSignalReceiver&& other) noexcept;
    UpdateSignalReceiver(const UpdateSignalReceiver&) = delete;
    UpdateSignalReceiver& operator=(const UpdateSignalReceiver&) = delete;
    ~UpdateSignalReceiver();

    // Blocks, with no time limit, until the message arrives (true) or the sender is
    // dropped without sending (false).
    bool wait();
    // The same answer without blocking: none while neither has happened yet.
    std::optional<bool> poll();

  private:
    friend std::pair<UpdateSignalSender, UpdateSignalReceiver> make_update_signal();
    explicit UpdateSignalReceiver(std::shared_ptr<detail::UpdateSignalChannel> channel)
        : channel_(std::move(channel)) {}
    void close();
    std::shared_ptr<detail::UpdateSignalChannel> channel_;
};

std::pair<UpdateSignalSender, UpdateSignalReceiver> make_update_signal();

}  // namespace vt

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/result.h"
#include "platform/window_layer.h"

namespace vt::linux_backend {

// Carries work to the GLib main context of the thread that created it. Work asked for
// after `stop`, on any thread, or still queued when it runs, fails with loop_ended()
// instead of running or waiting forever.
class MainThreadQueue {
  public:
    MainThreadQueue();

    bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Makes the calling thread the main thread (the one that runs the loop).
    void adopt_current_thread() { main_thread_ = std::this_thread::get_id(); }

    Status run(std::function<void()> work);
    Status post(std::function<void()> work);
    // Ends every wait; later work is refused.
    void stop();
    bool stopped() const;

    struct Job;

  private:
    Status enqueue(std::shared_ptr<Job> job);
    static int run_job(void* data);

    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::set<std::shared_ptr<Job>> pending_;
};

}  // namespace vt::linux_backend

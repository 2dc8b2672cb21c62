#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tasks.h"

namespace vt {

// Runs `task`; an exception escaping it is reported in one line ("a background task ended
// with an exception: <what>") and goes no further. Every task runtime runs its work so.
void run_guarded(const std::function<void()>& task);

// A fixed set of workers for spawn() (a task spawned while all are busy runs on the
// blocking pool instead), and a blocking pool that starts a thread whenever
// no idle one is free (up to a high ceiling), so a long copy never holds up a short job.
// Blocking threads idle for `blocking_idle_timeout` retire. An exception escaping a task
// is caught and reported in one line (run_guarded). The destructor stops taking new
// tasks, lets the queued ones run, and joins every thread.
class ThreadTaskRuntime : public TaskRuntime {
  public:
    static constexpr std::size_t kDefaultWorkers = 4;
    static constexpr std::size_t kMaxBlockingThreads = 512;

    explicit ThreadTaskRuntime(
        std::size_t workers = kDefaultWorkers,
        std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10));
    ~ThreadTaskRuntime() override;
    ThreadTaskRuntime(const ThreadTaskRuntime&) = delete;
    ThreadTaskRuntime& operator=(const ThreadTaskRuntime&) = delete;

    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> work) override;

    // Threads of the blocking pool alive now (for tests).
    std::size_t blocking_thread_count();

  private:
    void worker_loop(std::size_t index);
    void blocking_loop(std::list<std::thread>::iterator self);
    void join_retired_locked(std::vector<std::thread>& to_join);

    std::mutex mutex_;
    bool stopping_ = false;

    std::condition_variable work_ready_;
    std::deque<std::function<void()>> work_queue_;
    std::vector<std::thread> workers_;
    std::size_t busy_workers_ = 0;

    std::condition_variable blocking_ready_;
    std::deque<std::function<void()>> blocking_queue_;
    std::list<std::thread> blocking_threads_;
    std::vector<std::thread> retired_;
    std::size_t idle_blocking_ = 0;
    std::chrono::milliseconds blocking_idle_timeout_;
};

}  // namespace vt

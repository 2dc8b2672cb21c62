/*
 * Runs tasks on a fixed set of named worker threads fed from one queue, and on a blocking pool
 * that grows on demand and shrinks when idle. spawn queues work only when a worker is free to take
 * it; otherwise it hands the task to spawn_blocking. One mutex guards both queues, the counters
 * and the thread lists. A retiring thread moves its own std::thread into retired_, and
 * spawn_blocking or the destructor joins it later, outside the lock.
 */
#include "platform/common/thread_task_runtime.h"

#include <pthread.h>

#include <exception>
#include <string>

#include "platform/common/report.h"

namespace vt {

void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& error) {
        report_line(std::string("a background task ended with an exception: ") + error.what());
    } catch (...) {
        report_line("a background task ended with an unknown exception");
    }
}

namespace {

void name_this_thread(const std::string& name) {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

ThreadTaskRuntime::ThreadTaskRuntime(std::size_t workers,
                                     std::chrono::milliseconds blocking_idle_timeout)
    : blocking_idle_timeout_(blocking_idle_timeout) {
    if (workers == 0) {
        workers = 1;
    }
    workers_.reserve(workers);
    for (std::size_t index = 0; index < workers; ++index) {
        workers_.emplace_back([this, index] { worker_loop(index); });
    }
}

// Workers are joined first, and they leave only once work_queue_ is empty, so every queued task
// runs. The loop then repeats until no blocking thread is alive and none waits to be joined,
// joining retired ones outside the lock and polling every millisecond while threads still run.
ThreadTaskRuntime::~ThreadTaskRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    blocking_ready_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
    // Blocking threads drain their queue, then leave; the last ones are joined here.
    std::unique_lock lock(mutex_);
    while (!blocking_threads_.empty() || !retired_.empty()) {
        std::vector<std::thread> to_join;
        join_retired_locked(to_join);
        lock.unlock();
        for (auto& thread : to_join) {
            thread.join();
        }
        lock.lock();
        if (!blocking_threads_.empty() && retired_.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }
}

void ThreadTaskRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Once the runtime is stopping, new tasks are dropped without running.
        if (stopping_) {
            return;
        }
        // A task may wait for long (an update check on a slow network): when every
        // worker is taken, a new task runs on the growing pool rather than queue behind
        // them.
        if (busy_workers_ + work_queue_.size() < workers_.size()) {
            work_queue_.push_back(std::move(task));
            work_ready_.notify_one();
            return;
        }
    }
    // stopping_ is checked again there, since the lock was released in between.
    spawn_blocking(std::move(task));
}

void ThreadTaskRuntime::spawn_blocking(std::function<void()> work) {
    std::vector<std::thread> to_join;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        join_retired_locked(to_join);
        blocking_queue_.push_back(std::move(work));
        // An idle thread is woken when the idle ones cover the queue, or when the pool is at
        // kMaxBlockingThreads, in which case the task waits for a busy thread; otherwise a new
        // thread starts.
        if (idle_blocking_ >= blocking_queue_.size() ||
            blocking_threads_.size() >= kMaxBlockingThreads) {
            blocking_ready_.notify_one();
        } else {
            // A std::list keeps this iterator valid while other nodes come and go. The new thread
            // first takes mutex_, still held here, so its std::thread is assigned before the
            // thread can move it.
            blocking_threads_.emplace_front();
            auto self = blocking_threads_.begin();
            *self = std::thread([this, self] { blocking_loop(self); });
        }
    }
    for (auto& thread : to_join) {
        thread.join();
    }
}

std::size_t ThreadTaskRuntime::blocking_thread_count() {
    std::lock_guard lock(mutex_);
    return blocking_threads_.size();
}

void ThreadTaskRuntime::join_retired_locked(std::vector<std::thread>& to_join) {
    for (auto& thread : retired_) {
        to_join.push_back(std::move(thread));
    }
    retired_.clear();
}

void ThreadTaskRuntime::worker_loop(std::size_t index) {
    name_this_thread("vt-worker-" + std::to_string(index));
    std::unique_lock lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [this] { return stopping_ || !work_queue_.empty(); });
        if (work_queue_.empty()) {
            return;  // stopping, and nothing left to run
        }
        auto task = std::move(work_queue_.front());
        work_queue_.pop_front();
        // Counted as busy before the lock is dropped, so spawn's count includes this worker while
        // it runs the task.
        ++busy_workers_;
        lock.unlock();
        run_guarded(task);
        task = nullptr;  // captured state is released outside the lock
        lock.lock();
        --busy_workers_;
    }
}

void ThreadTaskRuntime::blocking_loop(std::list<std::thread>::iterator self) {
    name_this_thread("vt-blocking");
    std::unique_lock lock(mutex_);
    while (true) {
        if (blocking_queue_.empty()) {
            if (stopping_) {
                break;
            }
            ++idle_blocking_;
            // wait_for returns the predicate's value. It is false only when the timeout passed
            // with no work and no stop, which retires the thread; a stop with an empty queue loops
            // round to the break above.
            bool woke = blocking_ready_.wait_for(lock, blocking_idle_timeout_, [this] {
                return stopping_ || !blocking_queue_.empty();
            });
            --idle_blocking_;
            if (!woke) {
                break;  // idle too long: retire
            }
            continue;
        }
        auto work = std::move(blocking_queue_.front());
        blocking_queue_.pop_front();
        lock.unlock();
        run_guarded(work);
        work = nullptr;
        lock.lock();
    }
    // Whoever takes the lock next joins this thread; it is about to return.
    retired_.push_back(std::move(*self));
    blocking_threads_.erase(self);
}

}  // namespace vt

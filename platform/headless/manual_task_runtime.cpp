/*
 * Queues work under one mutex and runs it only when some thread calls drain(), taking each item
 * from the front so it runs in queue order on that thread.
 */
#include "platform/headless/manual_task_runtime.h"

#include "platform/common/thread_task_runtime.h"

namespace vt {

void ManualTaskRuntime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
}

void ManualTaskRuntime::spawn_blocking(std::function<void()> work) {
    spawn(std::move(work));
}

std::size_t ManualTaskRuntime::drain() {
    std::size_t ran = 0;
    while (true) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the lock released: work that spawns more work would otherwise block on this
        // non-recursive mutex.
        run_guarded(next);
        ++ran;
    }
}

std::size_t ManualTaskRuntime::queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace vt

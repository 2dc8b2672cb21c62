#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/tasks.h"

namespace vt {

// A task runtime with no threads: spawn() and spawn_blocking() only queue the work (from
// any thread), and drain() runs it on the calling thread, in the order it was queued,
// with what it queues meanwhile. A test drains and then compares, with nothing left
// running to wait for. Work that waits for other queued work or for the draining thread
// (an update installation waiting for the windows) would wait forever: such tests keep
// the threaded runtime. An escaping exception is reported as ThreadTaskRuntime reports it.
// Work still queued when the runtime goes is dropped unrun.
class ManualTaskRuntime final : public TaskRuntime {
  public:
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> work) override;

    // Runs queued work until none is left; how many ran.
    std::size_t drain();
    std::size_t queued();

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace vt

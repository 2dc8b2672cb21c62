#pragma once

#include <chrono>
#include <functional>

namespace vt::testing {

// Asks `done` again until it holds or `timeout` passes; whether it held. The pause between
// asks grows from 1 ms to 50 ms, so a quick answer is seen at once and a costly check
// (a program run) is not repeated in a tight loop. For what a thread or process of its
// own does; work queued on the manual task runtime is drained instead.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vt::testing

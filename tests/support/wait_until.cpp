/*
 * Polls a condition with a doubling pause: 1, 2, 4, ..., 32, then 50 ms per ask.
 */
#include "tests/support/wait_until.h"

#include <algorithm>
#include <thread>

namespace vt::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause{1};
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asked once more at the deadline, so a condition met during the last pause still
            // counts.
            return done();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace vt::testing

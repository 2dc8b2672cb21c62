/*
 * Implements Clock on std::chrono::system_clock: milliseconds since the Unix epoch, with times
 * before it reported as 0, and sleeping on the calling thread.
 */
#include "platform/common/system_clock.h"

#include <chrono>
#include <thread>

namespace vt {

uint64_t SystemClock::unix_millis() {
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
}

void SystemClock::sleep_ms(uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vt

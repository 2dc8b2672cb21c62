/*
 * Declares the Clock backed by the system's wall time and thread sleep.
 */
#pragma once

#include "platform/services.h"

namespace vt {

class SystemClock : public Clock {
  public:
    uint64_t unix_millis() override;
    void sleep_ms(uint64_t ms) override;
};

}  // namespace vt

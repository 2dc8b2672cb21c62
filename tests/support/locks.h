#pragma once

#include <stdexcept>

#include "core/locked.h"

namespace vt::testing {

// Leaves the lock unusable, as a holder that fails midway does.
template <class T>
void make_unusable(Locked<T>& locked) {
    try {
        auto held = locked.lock();
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace vt::testing

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/update_signal.h"

namespace vt {

// The action a phase prepares; requests that join a phase keep the larger one.
enum class LifecycleAction : uint8_t { none = 0, quit = 1, update_install = 3 };

// The sending end of the signal that releases a waiting update installer.
using UpdateSignal = UpdateSignalSender;

// The lifecycle record's values: everything behind the lifecycle lock but the update
// signal, so that it is copied and compared whole.
struct LifecycleRecord {
    std::set<std::string> ready_shelves;
    std::set<std::string> closed_shelves;
    std::set<std::string> pending_flushes;
    // Windows whose page ended and has not said it is ready again: they count as having
    // answered, so that no phase waits for a page that cannot answer.
    std::set<std::string> gone_pages;
    uint64_t generation = 0;
    bool installing_update = false;
    bool settings_window_ready = false;
    bool settings_requested = false;
    bool settings_finished = false;
    bool phase_active = false;
    bool shelf_flush_requested = false;
    LifecycleAction action = LifecycleAction::none;

    bool operator==(const LifecycleRecord&) const = default;
};

// The record behind the lifecycle lock. Invariants:
// - `action` other than none implies `phase_active`;
// - `pending_flushes` not empty implies `shelf_flush_requested`;
// - `installing_update` implies `update_signal` is absent (it was taken);
// - `generation` is 0 only before the first phase.
// After a quit's or an update's final step `action` is none while `phase_active` stays
// set: the process is exiting or the installer has taken over.
struct LifecycleState : LifecycleRecord {
    std::optional<UpdateSignal> update_signal;
};

}  // namespace vt

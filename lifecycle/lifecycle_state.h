#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vt {

// The action a phase prepares; requests that join a phase keep the larger one.
enum class LifecycleAction : uint8_t { none = 0, quit = 1, update_install = 3 };

// The sending end of the one-shot signal that releases a waiting update installer.
// Dropping it without sending ends the installer's wait without a signal.
using UpdateSignal = std::shared_ptr<std::promise<void>>;

// The record behind the lifecycle lock.
struct LifecycleState {
    std::set<std::string> ready_shelves;
    std::set<std::string> closed_shelves;
    std::set<std::string> pending_flushes;
    std::optional<UpdateSignal> update_signal;
    uint64_t generation = 0;
    bool installing_update = false;
    bool settings_window_ready = false;
    bool settings_requested = false;
    bool settings_finished = false;
    bool phase_active = false;
    bool shelf_flush_requested = false;
    LifecycleAction action = LifecycleAction::none;
};

}  // namespace vt

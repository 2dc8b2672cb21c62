#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/lifecycle_state.h"

namespace vt {

class App;

// The outcome of one coordinator decision, taken under the lifecycle lock and carried
// out after it is released.
namespace lifecycle_step {
struct Nothing {};
struct AskSettings {
    const char* event;
    uint64_t generation;
};
struct RequestShelfFlush {
    std::vector<std::string> windows;
    uint64_t generation;
    bool persist_shelves;
};
struct Quit {};
struct InstallUpdate {
    UpdateSignal signal;
    uint64_t generation;
};
}  // namespace lifecycle_step

using LifecycleStep = std::variant<lifecycle_step::Nothing, lifecycle_step::AskSettings,
                                   lifecycle_step::RequestShelfFlush, lifecycle_step::Quit,
                                   lifecycle_step::InstallUpdate>;

// Moves the phase under way forward by at most one step. Never waits: it is called
// again by everything that may unblock it, from whichever thread gives it cause. Call
// with no lock of AppState held.
void advance_lifecycle(App& app);

// The shelf windows of `shelves` that are not being closed and whose page has not gone,
// in that order. Runs under
// the lifecycle lock.
std::vector<std::string> pending_flush_windows(const std::vector<std::string>& shelves,
                                               const LifecycleState& state);

// The final step's decision and state changes (Quit, InstallUpdate or Nothing). Runs
// under the lifecycle lock.
LifecycleStep next_lifecycle_step(LifecycleState& state);

}  // namespace vt

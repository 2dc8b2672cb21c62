#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/lifecycle_state.h"
#include "platform/json.h"
#include "platform/page_contract.h"
#include "platform/result.h"

namespace vt {

class App;

// Lifecycle events: every one goes to all windows, except the flush request, which
// goes to each shelf window asked (their names: platform/page_contract.h).

// The payloads are built once as JSON values and handed to the bridge, which writes them
// compactly with their members in insertion order.

// {"generation":n}
struct LifecyclePayload {
    uint64_t generation = 0;
    Json to_json() const;
    std::string to_text() const;  // as the pages receive it
};

// {"generation":n,<kPersistShelvesSetting>:b}
struct ShelfFlushRequest {
    uint64_t generation = 0;
    bool persist_shelves = false;
    Json to_json() const;
    std::string to_text() const;  // as the pages receive it
};

// The one writer of the "generation" member of both payloads; it comes first.
void write_generation_field(Json& payload, uint64_t generation);

// Starts a phase from idle (new generation) or joins the one under way (action merged
// by maximum). Works on the record whose lock the caller holds; sends nothing.
void begin_lifecycle_phase(LifecycleState& state, LifecycleAction action);

// Calls off the phase of `generation` (or, with none, whatever phase is under way) and
// announces kLifecycleCancelledEvent. True when a phase was cancelled. Takes the
// lifecycle lock itself.
Result<bool> cancel_lifecycle_phase(App& app, std::optional<uint64_t> generation);

// True while a phase is active, and when the lifecycle lock is unusable.
bool lifecycle_busy(App& app);

// Sends the event with {"generation":n} to every window; the bridge's error unchanged.
// Call with no lock of AppState held.
Status emit_lifecycle_event(App& app, std::string_view event, LifecyclePayload payload);

}  // namespace vt

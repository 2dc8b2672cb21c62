/*
 * Builds the lifecycle event payloads and starts, cancels and reports phases on the LifecycleState
 * record. begin_lifecycle_phase only changes a record whose lock the caller holds, while
 * cancel_lifecycle_phase and lifecycle_busy take the lock themselves, and events go out only after
 * the lock is released. The generation numbers phases: each start from idle takes the next nonzero
 * value, and cancellations and payloads carry it so that answers and cancellations for an older
 * phase can be told apart.
 */
#include "lifecycle/phases.h"

#include "core/app_state.h"
#include "platform/app.h"
#include "platform/common/report.h"

namespace vt {

void write_generation_field(Json& payload, uint64_t generation) {
    // Called first on a freshly made object, so "generation" comes first in both payloads'
    // insertion order.
    payload["generation"] = generation;
}

Json LifecyclePayload::to_json() const {
    Json payload = Json::object();
    write_generation_field(payload, generation);
    return payload;
}

std::string LifecyclePayload::to_text() const {
    return to_json().dump();
}

Json ShelfFlushRequest::to_json() const {
    Json payload = Json::object();
    write_generation_field(payload, generation);
    payload[kPersistShelvesSetting] = persist_shelves;
    return payload;
}

std::string ShelfFlushRequest::to_text() const {
    return to_json().dump();
}

void begin_lifecycle_phase(LifecycleState& state, LifecycleAction action) {
    // Only a start from idle takes a new generation and clears the per-phase flags and pending
    // flushes; a join keeps all of them.
    if (state.action == LifecycleAction::none) {
        state.generation += 1;
        // Skips zero on wraparound: 18446744073709551615 + 1 wraps to 0 and becomes 1, so a phase
        // never gets generation 0, the value of a fresh record.
        if (state.generation == 0) {
            state.generation = 1;
        }
        state.settings_requested = false;
        state.shelf_flush_requested = false;
        state.pending_flushes.clear();
    }
    // Merged by numeric maximum: quit (1) joining update_install (3) leaves 3, and update_install
    // joining quit raises it to 3.
    if (static_cast<uint8_t>(action) > static_cast<uint8_t>(state.action)) {
        state.action = action;
    }
    state.phase_active = true;
}

Result<bool> cancel_lifecycle_phase(App& app, std::optional<uint64_t> generation) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }
    uint64_t cancelled = 0;
    {
        auto locked = app_state->lifecycle.lock();
        if (!locked) {
            return fail(ErrorKind::other, kLifecycleUnavailable);
        }
        LifecycleState& state = **locked;
        // A stale generation cancels nothing; with std::nullopt, whatever is under way is
        // cancelled.
        if (generation && *generation != state.generation) {
            return false;
        }
        // An update released for installation runs with action none and installing_update set, so
        // both are checked.
        if (state.action == LifecycleAction::none && !state.installing_update) {
            return false;
        }
        // Saved before the reset, so the event names the generation that was called off; ready and
        // closed shelves and the generation itself are kept.
        cancelled = state.generation;
        state.action = LifecycleAction::none;
        state.installing_update = false;
        state.settings_requested = false;
        state.settings_finished = false;
        state.phase_active = false;
        state.shelf_flush_requested = false;
        // Dropping the sender ends a waiting installer's wait without a message.
        state.update_signal.reset();
        state.pending_flushes.clear();
    }
    // A failed broadcast is only reported; the cancellation has already happened, so the answer is
    // still true.
    if (auto sent = emit_lifecycle_event(app, kLifecycleCancelledEvent, {cancelled}); !sent) {
        report_line("Could not broadcast lifecycle cancellation: " + sent.error().text);
    }
    return true;
}

bool lifecycle_busy(App& app) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        // With no state, or with a lock that cannot be taken, callers are told a phase is active.
        return true;
    }
    auto locked = app_state->lifecycle.lock();
    // phase_active is cleared only by cancellation, so it stays true after a quit's final step.
    return !locked || (*locked)->phase_active;
}

Status emit_lifecycle_event(App& app, std::string_view event, LifecyclePayload payload) {
    return app.bridge().emit_all(std::string(event), payload.to_json());
}

}  // namespace vt

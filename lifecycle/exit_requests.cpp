/*
 * Handles the application's run events for the lifecycle: an ended page is counted as answered,
 * and an exit request either goes through unrefused (no state registered, or exit already
 * approved) or is refused. A refused request with no exit code and no window left ends there;
 * otherwise it starts a quit phase or joins the one under way. A new phase is announced to all
 * windows outside the lock and then the coordinator runs, while a joining request only advances
 * the coordinator because its phase was already announced. If the announcement fails, the phase
 * just started is cancelled by its generation.
 */
#include "lifecycle/exit_requests.h"

#include "core/app_state.h"
#include "lifecycle/acknowledgements.h"
#include "lifecycle/coordinator.h"
#include "lifecycle/phases.h"
#include "platform/app.h"
#include "platform/common/report.h"

namespace vt {

void on_run_event(App& app, RunEvent& event) {
    if (event.kind == RunEvent::Kind::page_gone) {
        // A failure to count the page is only reported; the event needs no other handling either
        // way.
        if (auto counted = page_gone_in_lifecycle(app, event.window); !counted) {
            report_line("Could not count the ended page of " + event.window +
                        " as answered: " + counted.error().text);
        }
        return;
    }
    if (event.kind != RunEvent::Kind::exit_requested) {
        return;
    }
    auto app_state = find_app_state(app);
    // Nothing registered yet means nothing to coordinate.
    if (!app_state || app_state->exit_approved.load()) {
        return;
    }
    // Only the presence of a code matters: the last window closing raises a request
    // without one, and the application then stays in the menu bar.
    if (!event.exit_code && app.windows().window_labels().empty()) {
        event.refuse_exit();
        return;
    }
    // Refused whatever happens below; only a later request made after exit_approved is set passes
    // through the early return above.
    event.refuse_exit();
    if (app_state->active_transfers.load() != 0) {
        report_line("Vantorelk will quit after the active file transfer finishes");
    }

    bool joined = false;
    uint64_t generation = 0;
    {
        auto locked = app_state->lifecycle.lock();
        if (!locked) {
            report_line(kLifecycleUnavailableLog);
            return;
        }
        LifecycleState& state = **locked;
        // During an installation no phase is begun or joined, so the record stays exactly as it
        // was.
        if (state.installing_update) {
            report_line("Vantorelk is already installing an update");
            return;
        }
        // Read before begin_lifecycle_phase, which sets the action; a joining request keeps the
        // current generation and must not announce it a second time.
        joined = state.action != LifecycleAction::none;
        begin_lifecycle_phase(state, LifecycleAction::quit);
        generation = state.generation;
    }
    if (joined) {
        advance_lifecycle(app);
        return;
    }
    // Sent after the lock is released, since emit_lifecycle_event requires that no AppState lock
    // is held.
    if (auto sent = emit_lifecycle_event(app, kLifecycleStartingEvent, {generation}); !sent) {
        report_line("Could not broadcast lifecycle start: " + sent.error().text);
        (void)cancel_lifecycle_phase(app, generation);
        return;
    }
    advance_lifecycle(app);
}

}  // namespace vt

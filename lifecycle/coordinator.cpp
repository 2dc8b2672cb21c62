/*
 * Moves a quit or update-install phase forward one step at a time. advance_lifecycle reads the
 * window registry first, then, under the lifecycle lock, decide looks at the state, updates it and
 * returns one step. carry_out performs that step after the lock is released: it sends the settings
 * or shelf-flush events, approves exit, or sends the install signal. A failure there cancels the
 * phase by its generation. Within a phase, the settings page is asked first, then every shelf that
 * can answer, then next_lifecycle_step ends the phase.
 */
#include "lifecycle/coordinator.h"

#include <algorithm>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/windows.h"
#include "lifecycle/phases.h"
#include "platform/app.h"
#include "platform/common/report.h"

namespace vt {
namespace {

using namespace lifecycle_step;

// Everything read from the window registry before the lock is taken.
struct WindowView {
    // True only when the settings window exists; decide also needs it absent from gone_pages
    // before asking it.
    bool settings_present = false;
    std::vector<std::string> shelves;
};

LifecycleStep decide(App& app, AppState& app_state, LifecycleState& state,
                     const WindowView& windows) {
    // Nothing happens without a pending action. Running transfers hold the phase back until a
    // later call finds the count at zero.
    if (state.action == LifecycleAction::none) {
        return Nothing{};
    }
    if (app_state.active_transfers.load() != 0) {
        return Nothing{};
    }
    bool settings_answers = windows.settings_present && !state.gone_pages.contains(kSettingsLabel);
    if (settings_answers && !state.settings_finished) {
        // The settings page is asked once per phase; until it is ready, or while a request is
        // outstanding, decide waits.
        if (!state.settings_window_ready || state.settings_requested) {
            return Nothing{};
        }
        state.settings_requested = true;
        const char* event = state.action == LifecycleAction::update_install
                                ? kRequestUpdateInstallEvent
                                : kRequestQuitEvent;
        return AskSettings{event, state.generation};
    }
    // After the flush is requested, only the pending set matters: each finish_shelf_flush, closed
    // shelf or gone page shrinks it, and the empty set ends the phase.
    if (state.shelf_flush_requested) {
        if (state.pending_flushes.empty()) {
            return next_lifecycle_step(state);
        }
        return Nothing{};
    }
    // For example, with shelf-0 and shelf-1 open and shelf-1's page gone, the candidates are just
    // shelf-0. If shelf-0 is ready, it alone is asked to flush and pending_flushes becomes
    // {shelf-0}. With no candidates at all, the phase ends at once.
    std::vector<std::string> candidates = pending_flush_windows(windows.shelves, state);
    if (candidates.empty()) {
        return next_lifecycle_step(state);
    }
    bool all_ready = std::ranges::all_of(
        candidates, [&](const std::string& label) { return state.ready_shelves.contains(label); });
    if (!all_ready) {
        return Nothing{};
    }
    state.shelf_flush_requested = true;
    state.pending_flushes = std::set<std::string>(candidates.begin(), candidates.end());
    // The one store read under the lifecycle lock: lifecycle lock first, then the store.
    bool persist = read_persist_shelves(app);
    return RequestShelfFlush{std::move(candidates), state.generation, persist};
}

void carry_out(App& app, AppState& app_state, LifecycleStep step) {
    if (auto* ask = std::get_if<AskSettings>(&step)) {
        if (auto sent = emit_lifecycle_event(app, ask->event, {ask->generation}); !sent) {
            report_line("Could not request settings flush before exit: " + sent.error().text);
            (void)cancel_lifecycle_phase(app, ask->generation);
        }
    } else if (auto* flush = std::get_if<RequestShelfFlush>(&step)) {
        // One payload is built and sent to every window of the step.
        Json payload = ShelfFlushRequest{flush->generation, flush->persist_shelves}.to_json();
        bool any_failed = false;
        for (const std::string& label : flush->windows) {
            if (auto sent = app.bridge().emit_to(label, kRequestShelfFlushEvent, payload); !sent) {
                report_line("Could not request state flush from " + label +
                            " before exit: " + sent.error().text);
                any_failed = true;
            }
        }
        // Every window is tried before the phase is cancelled once, so each failure is reported.
        if (any_failed) {
            (void)cancel_lifecycle_phase(app, flush->generation);
        }
    } else if (std::holds_alternative<Quit>(step)) {
        // The exit flag is stored before the exit is requested.
        app_state.exit_approved.store(true);
        app.windows().request_exit(0);
    } else if (auto* install = std::get_if<InstallUpdate>(&step)) {
        UpdateSignal signal = std::move(install->signal);
        // A false send means the receiver is gone or the signal was already spent, so the phase is
        // cancelled rather than left waiting.
        if (!signal.send()) {
            (void)cancel_lifecycle_phase(app, install->generation);
            report_line("Update installation waiter is unavailable");
        }
    }
}

}  // namespace

std::vector<std::string> pending_flush_windows(const std::vector<std::string>& shelves,
                                               const LifecycleState& state) {
    std::vector<std::string> candidates;
    for (const std::string& label : shelves) {
        // Closed and gone shelves can never answer, so they are never waited for.
        if (!state.closed_shelves.contains(label) && !state.gone_pages.contains(label)) {
            candidates.push_back(label);
        }
    }
    return candidates;
}

LifecycleStep next_lifecycle_step(LifecycleState& state) {
    LifecycleAction action = state.action;
    // The per-phase flags and action are reset before the branch, so the phase is over whichever
    // step is returned.
    state.settings_requested = false;
    state.shelf_flush_requested = false;
    state.action = LifecycleAction::none;
    state.pending_flushes.clear();
    switch (action) {
        case LifecycleAction::quit:
            return Quit{};
        case LifecycleAction::update_install:
            if (state.update_signal) {
                UpdateSignal signal = std::move(*state.update_signal);
                state.update_signal.reset();
                state.installing_update = true;
                return InstallUpdate{std::move(signal), state.generation};
            }
            // Without a signal the phase ends with no step, and settings_finished is cleared so
            // the next phase asks the settings page again.
            state.settings_finished = false;
            state.phase_active = false;
            report_line("Update installation signal is unavailable");
            return Nothing{};
        case LifecycleAction::none:
            break;
    }
    return Nothing{};
}

void advance_lifecycle(App& app) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return;
    }
    // The window registry is read before the lock is taken.
    WindowView windows;
    // Reading the registry here means decide makes no registry call while the lifecycle lock is
    // held.
    windows.settings_present = app.windows().has_window(kSettingsLabel);
    windows.shelves = collect_shelf_windows(app);

    LifecycleStep step;
    {
        auto locked = app_state->lifecycle.lock();
        if (!locked) {
            report_line(kLifecycleUnavailableLog);
            return;
        }
        step = decide(app, *app_state, **locked, windows);
    }
    // The step runs after the lock is released, so its event sends and cancellations can take the
    // lifecycle lock themselves.
    carry_out(app, *app_state, std::move(step));
}

}  // namespace vt

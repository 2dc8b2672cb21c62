/*
 * Lets windows report into the shared lifecycle state: a shelf or the settings window saying it is
 * ready, a shelf finishing its flush, the settings page confirming, closing or cancelling, and a
 * page dying or a shelf closing for good. Each change is made under the lifecycle lock, which is
 * released before advance_lifecycle runs, because advance_lifecycle takes that lock itself.
 * Acknowledgements carrying a generation count only for the phase under way. The command wrappers
 * decode page arguments and turn a Status into null or the error.
 */
#include "lifecycle/acknowledgements.h"

#include "core/app_state.h"
#include "core/windows.h"
#include "lifecycle/coordinator.h"
#include "lifecycle/phases.h"
#include "platform/app.h"
#include "platform/common/command_args.h"

namespace vt {
namespace {

// Changes the lifecycle state under its lock, then lets the lifecycle move on.
template <class Change>
Status change_lifecycle_and_advance(App& app, AppState& app_state, Change change) {
    {
        // The block scope matters: the lock must be gone before advance_lifecycle, which locks the
        // same state.
        auto locked = app_state.lifecycle.lock();
        if (!locked) {
            return fail(ErrorKind::other, kLifecycleUnavailable);
        }
        change(**locked);
    }
    advance_lifecycle(app);
    return {};
}

// Success becomes a JSON null for the page; a failure passes its error through unchanged.
Result<Json> answer(Status status) {
    if (!status) {
        return fail(std::move(status.error()));
    }
    return Json(nullptr);
}

}  // namespace

Status shelf_ready(App& app, const std::string& label) {
    if (!is_shelf_label(label) || !app.windows().has_window(label)) {
        return fail(ErrorKind::not_found, "unknown shelf window");
    }
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kShelfStateUnavailable);
    }
    {
        // The forgotten-shelves lock is taken and released on its own before the lifecycle lock,
        // so the two are never held together.
        auto forgotten = app_state->forgotten_shelves.lock();
        if (!forgotten) {
            return fail(ErrorKind::other, kShelfStateUnavailable);
        }
        (*forgotten)->erase(label);
    }
    // A shelf coming back, for example one in gone_pages after its page died, leaves the closed
    // and gone sets, so pending_flush_windows counts it again as a flush candidate.
    return change_lifecycle_and_advance(app, *app_state, [&](LifecycleState& state) {
        state.closed_shelves.erase(label);
        state.gone_pages.erase(label);
        state.ready_shelves.insert(label);
    });
}

Status finish_shelf_flush(App& app, const std::string& label, uint64_t generation) {
    if (!is_shelf_label(label)) {
        return fail(ErrorKind::invalid_input, "invalid shelf label");
    }
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }
    bool counts = false;
    {
        auto locked = app_state->lifecycle.lock();
        if (!locked) {
            return fail(ErrorKind::other, kLifecycleUnavailable);
        }
        LifecycleState& state = **locked;
        // Stale or late acknowledgements are ignored but still succeed. If state.generation is 7,
        // a flush for generation 6, or any flush after the action went back to none, changes
        // nothing and advances nothing. Erasing a label not in pending_flushes is a no-op.
        if (generation == state.generation && state.action != LifecycleAction::none) {
            state.pending_flushes.erase(label);
            counts = true;
        }
    }
    if (counts) {
        advance_lifecycle(app);
    }
    return {};
}

Status settings_ready(App& app) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }
    // Clearing the gone flag makes decide treat the settings window as one that answers again.
    return change_lifecycle_and_advance(app, *app_state, [](LifecycleState& state) {
        state.gone_pages.erase(kSettingsLabel);
        state.settings_window_ready = true;
    });
}

Status finish_settings(App& app, const std::optional<std::string>& action,
                       std::optional<uint64_t> generation) {
    // Mapped before any lock: absent or "close", "quit", "install"; case matters.
    LifecycleAction confirmed = LifecycleAction::none;
    // The action is mapped before any lock is taken. Absent or "close" leaves confirmed at none;
    // any other string fails before any state is touched.
    if (action && *action == "quit") {
        confirmed = LifecycleAction::quit;
    } else if (action && *action == "install") {
        confirmed = LifecycleAction::update_install;
    } else if (action && *action != "close") {
        return fail(ErrorKind::invalid_input, "unknown lifecycle action: " + *action);
    }
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }

    // With no confirmed action the page only finished, and the flags are set so decide does not
    // ask it again.
    if (confirmed == LifecycleAction::none) {
        LifecycleAction pending;
        {
            auto locked = app_state->lifecycle.lock();
            if (!locked) {
                return fail(ErrorKind::other, kLifecycleUnavailable);
            }
            (*locked)->settings_requested = false;
            (*locked)->settings_finished = true;
            pending = (*locked)->action;
        }
        // During a phase the window stays open; the phase goes on to the shelves.
        if (pending != LifecycleAction::none) {
            // During a phase the window stays open; the phase goes on to the shelves.
            advance_lifecycle(app);
            return {};
        }
        if (!app.windows().has_window(kSettingsLabel)) {
            return {};
        }
        Status closed = app.windows().close(kSettingsLabel);
        // If the lock is unusable here, the flags are left as they were and the outcome of the
        // close decides the result.
        if (auto locked = app_state->lifecycle.lock()) {
            if (closed) {
                (*locked)->settings_window_ready = false;
            } else {
                // The window stays open and is asked again in the next phase.
                (*locked)->settings_window_ready = true;
                (*locked)->settings_finished = false;
            }
        }
        // A failed close is returned only after the flags are reset, so the next phase asks the
        // window again.
        if (!closed) {
            return closed;
        }
        advance_lifecycle(app);
        return {};
    }

    {
        auto locked = app_state->lifecycle.lock();
        if (!locked) {
            return fail(ErrorKind::other, kLifecycleUnavailable);
        }
        // The generation is checked only once the lock is usable, so an unusable lock is reported
        // before a missing generation.
        if (!generation) {
            return fail(ErrorKind::invalid_input, "lifecycle generation is required");
        }
        LifecycleState& state = **locked;
        // A confirmation for another generation, or when no action is pending, is a silent
        // success, so a page answering a phase that ended does no harm.
        if (*generation != state.generation || state.action == LifecycleAction::none) {
            return {};
        }
        // The confirmed action is passed on, and settings is marked finished so decide moves on to
        // the shelves.
        begin_lifecycle_phase(state, confirmed);
        state.settings_requested = false;
        state.settings_finished = true;
    }
    advance_lifecycle(app);
    return {};
}

Status cancel_lifecycle(App& app, std::optional<uint64_t> generation) {
    // Only the success or error of cancel_lifecycle_phase is kept; its value is dropped.
    auto cancelled = cancel_lifecycle_phase(app, generation);
    if (!cancelled) {
        return fail(std::move(cancelled.error()));
    }
    return {};
}

Result<Json> shelf_ready_command(App& app, const Json& args) {
    // Arguments are decoded in order, and the first decoding error is returned before the action
    // runs.
    CommandArgs decoded("shelf_ready", args);
    auto label = decoded.string("label");
    if (!label) {
        return fail(std::move(label.error()));
    }
    return answer(shelf_ready(app, *label));
}

Result<Json> finish_shelf_flush_command(App& app, const Json& args) {
    CommandArgs decoded("finish_shelf_flush", args);
    // The label is decoded first, so a bad label is reported even when the generation is bad too.
    auto label = decoded.string("label");
    if (!label) {
        return fail(std::move(label.error()));
    }
    auto generation = decoded.unsigned_integer("generation");
    if (!generation) {
        return fail(std::move(generation.error()));
    }
    return answer(finish_shelf_flush(app, *label, *generation));
}

Result<Json> settings_ready_command(App& app, const Json&) {
    return answer(settings_ready(app));
}

Result<Json> finish_settings_command(App& app, const Json& args) {
    CommandArgs decoded("finish_settings", args);
    // Both arguments are optional: absent values reach finish_settings as empty optionals, and
    // only a wrongly typed value fails here.
    auto action = decoded.optional_string("action");
    if (!action) {
        return fail(std::move(action.error()));
    }
    auto generation = decoded.optional_unsigned_integer("generation");
    if (!generation) {
        return fail(std::move(generation.error()));
    }
    return answer(finish_settings(app, *action, *generation));
}

Result<Json> cancel_lifecycle_command(App& app, const Json& args) {
    CommandArgs decoded("cancel_lifecycle", args);
    auto generation = decoded.optional_unsigned_integer("generation");
    if (!generation) {
        return fail(std::move(generation.error()));
    }
    return answer(cancel_lifecycle(app, *generation));
}

Status close_shelf_in_lifecycle(App& app, const std::string& label) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }
    // Dropping the label from pending_flushes lets a flush that is waiting on this shelf complete
    // without it.
    return change_lifecycle_and_advance(app, *app_state, [&](LifecycleState& state) {
        state.ready_shelves.erase(label);
        state.pending_flushes.erase(label);
        state.gone_pages.erase(label);
        state.closed_shelves.insert(label);
    });
}

Status page_gone_in_lifecycle(App& app, const std::string& label) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }
    // Once gone, the window is left out of the flush candidates and the settings step. Clearing
    // settings_requested for the settings page lets decide ask it again after settings_ready
    // clears its gone flag.
    return change_lifecycle_and_advance(app, *app_state, [&](LifecycleState& state) {
        state.gone_pages.insert(label);
        state.pending_flushes.erase(label);
        if (label == kSettingsLabel) {
            state.settings_requested = false;
        }
    });
}

void reset_settings_window_flags(App& app) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return;
    }
    auto locked = app_state->lifecycle.lock();
    // While an action is pending the flags are kept, so rebuilding the window mid-phase does not
    // restart its handshake.
    if (!locked || (*locked)->action != LifecycleAction::none) {
        return;
    }
    (*locked)->settings_window_ready = false;
    (*locked)->settings_requested = false;
    (*locked)->settings_finished = false;
    (*locked)->gone_pages.erase(kSettingsLabel);
}

}  // namespace vt

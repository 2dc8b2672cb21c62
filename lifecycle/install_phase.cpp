/*
 * Runs the lifecycle side of an update installation in two halves. begin_update_phase takes the
 * lifecycle lock and refuses if an installation, a pending phase or a stored signal exists.
 * Otherwise it stores the sending end of a fresh one-shot signal, starts an update_install phase,
 * then announces it and runs the coordinator once after the lock is released. finish_update_phase
 * blocks on the receiving end until the coordinator sends (released) or the sender is dropped
 * (cancelled), and only then runs the installer. Success approves the exit and requests a restart;
 * every failure cancels the phase of its generation so a later attempt can start.
 * install_update_in_lifecycle chains the two halves.
 */
#include "lifecycle/install_phase.h"

#include "core/app_state.h"
#include "lifecycle/coordinator.h"
#include "lifecycle/phases.h"
#include "platform/app.h"

namespace vt {
namespace {

// Wraps a kind and text as the error side of any of these std::expected results.
std::unexpected<UpdateInstallFailure> failure(UpdateInstallFailure::Kind kind, std::string text) {
    return std::unexpected(UpdateInstallFailure{kind, std::move(text)});
}

}  // namespace

std::expected<UpdatePhase, UpdateInstallFailure> begin_update_phase(App& app) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return failure(UpdateInstallFailure::Kind::lifecycle_unavailable, kLifecycleUnavailable);
    }
    // A refused sender is dropped here, never stored.
    auto [sender, receiver] = make_update_signal();
    uint64_t generation = 0;
    {
        auto locked = app_state->lifecycle.lock();
        if (!locked) {
            return failure(UpdateInstallFailure::Kind::lifecycle_unavailable,
                           kLifecycleUnavailable);
        }
        LifecycleState& state = **locked;
        // Any one of the three refuses: an installation released earlier, a phase pending (a quit
        // included), or a sender still stored from an earlier attempt.
        if (state.installing_update || state.action != LifecycleAction::none ||
            state.update_signal) {
            return failure(UpdateInstallFailure::Kind::already_pending,
                           "another quit, restart, or update installation is already pending");
        }
        // Stored in the record before the phase begins, so the coordinator finds the sender when
        // it releases the phase.
        state.update_signal.emplace(std::move(sender));
        begin_lifecycle_phase(state, LifecycleAction::update_install);
        generation = state.generation;
    }
    if (auto sent = emit_lifecycle_event(app, kLifecycleStartingEvent, {generation}); !sent) {
        (void)cancel_lifecycle_phase(app, generation);
        return failure(UpdateInstallFailure::Kind::announcement_failed,
                       "could not prepare windows for update installation: " + sent.error().text);
    }
    advance_lifecycle(app);
    return UpdatePhase{std::move(receiver), generation};
}

std::expected<void, UpdateInstallFailure> finish_update_phase(
    App& app, UpdatePhase phase, const std::function<Status()>& install) {
    // wait() returns false when the sender was dropped without sending, which
    // cancel_lifecycle_phase does by resetting update_signal.
    if (!phase.signal.wait()) {
        (void)cancel_lifecycle_phase(app, phase.generation);
        return failure(UpdateInstallFailure::Kind::cancelled,
                       "Update installation was cancelled before Vantorelk was ready to exit.");
    }
    // Starts out as a failure, so if install() throws, this text is what the cancelled phase
    // returns.
    Status installed = fail(ErrorKind::other, "the update installation failed");
    try {
        installed = install();
    } catch (...) {
        // A throwing installer is a failed installation: the phase must not stay stuck.
    }
    if (!installed) {
        (void)cancel_lifecycle_phase(app, phase.generation);
        return failure(UpdateInstallFailure::Kind::installation_failed, installed.error().text);
    }
    // From here on every exit request passes and every transfer is refused.
    if (auto app_state = find_app_state(app)) {
        // With no app state the approval is skipped, but the restart is still requested.
        app_state->exit_approved.store(true);
    }
    app.windows().request_restart();
    return {};
}

std::expected<void, UpdateInstallFailure> install_update_in_lifecycle(
    App& app, const std::function<Status()>& install) {
    auto phase = begin_update_phase(app);
    if (!phase) {
        return std::unexpected(std::move(phase.error()));
    }
    return finish_update_phase(app, std::move(*phase), install);
}

}  // namespace vt

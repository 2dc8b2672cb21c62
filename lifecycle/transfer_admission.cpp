/*
 * Counts running transfers in the shared AppState so a lifecycle phase can wait for them.
 * admit_transfer checks, under the lifecycle lock, that no phase is active and no exit approved,
 * raises active_transfers and returns a TransferGuard holding the App and the state. The guard
 * gives back its one unit on release(), destruction, being move-assigned over, or
 * release_transfer, and whichever release takes the count from one to zero runs advance_lifecycle
 * on its own thread.
 */
#include "lifecycle/transfer_admission.h"

#include <utility>

#include "core/app_state.h"
#include "lifecycle/coordinator.h"
#include "platform/app.h"

namespace vt {

TransferGuard::TransferGuard(App& app, std::shared_ptr<AppState> state)
    : app_(&app), state_(std::move(state)) {}

TransferGuard::TransferGuard(TransferGuard&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), state_(std::move(other.state_)) {}

TransferGuard& TransferGuard::operator=(TransferGuard&& other) noexcept {
    if (this != &other) {
        // The unit this guard already holds is given back before it takes over the other's,
        // otherwise it would stay counted forever.
        release();
        app_ = std::exchange(other.app_, nullptr);
        state_ = std::move(other.state_);
    }
    return *this;
}

TransferGuard::~TransferGuard() {
    release();
}

void TransferGuard::release() {
    // Clearing app_ first makes later calls no-ops and marks the guard as not held; a moved-from
    // guard already has a null app_.
    App* app = std::exchange(app_, nullptr);
    if (!app) {
        return;
    }
    // The value the decrement returned decides: exactly one releaser sees the last one.
    uint32_t before = state_->active_transfers.fetch_sub(1);
    // With two guards released together, fetch_sub returns 2 to one thread and 1 to the other, so
    // only the second runs the coordinator.
    if (before == 1) {
        advance_lifecycle(*app);
    }
    // The state is held through the decrement and the coordinator call, and dropped only
    // afterwards.
    state_.reset();
}

Result<TransferGuard> admit_transfer(App& app) {
    auto app_state = find_app_state(app);
    if (!app_state) {
        return fail(ErrorKind::other, kLifecycleUnavailable);
    }
    {
        auto locked = app_state->lifecycle.lock();
        // An empty lock result is refused with the same error as missing state, and the count is
        // not raised.
        if (!locked) {
            return fail(ErrorKind::other, kLifecycleUnavailable);
        }
        if ((*locked)->phase_active || app_state->exit_approved.load()) {
            return fail(ErrorKind::other, kTransferRefused);
        }
        // Raised under the lock, after the checks: a phase that begins later sees it.
        app_state->active_transfers.fetch_add(1);
    }
    return TransferGuard(app, std::move(app_state));
}

void release_transfer(TransferGuard guard) {
    guard.release();
}

}  // namespace vt

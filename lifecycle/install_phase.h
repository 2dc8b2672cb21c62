#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "core/update_signal.h"
#include "platform/result.h"

namespace vt {

class App;

// Why an update installation stopped on the lifecycle side. `text` is what the user
// is shown, except for installation_failed, where it is the installer's own text.
struct UpdateInstallFailure {
    enum class Kind {
        lifecycle_unavailable,  // "lifecycle state is unavailable"
        already_pending,        // another quit, restart or installation
        announcement_failed,    // "could not prepare windows for update installation: {}"
        cancelled,              // the phase was called off while waiting
        installation_failed,    // the installer's error; the phase is cancelled
    };
    Kind kind;
    std::string text;
};

// An update-install phase that has been started and announced, waiting to be released.
struct UpdatePhase {
    UpdateSignalReceiver signal;
    uint64_t generation;
};

// Starts and announces an update-install phase and runs the coordinator once. Refuses
// while any phase is pending or a signal is stored.
std::expected<UpdatePhase, UpdateInstallFailure> begin_update_phase(App& app);

// Waits, with no time limit, until the coordinator releases the phase, then runs the
// installation. On success the exit is approved and the restart requested; otherwise
// the phase is cancelled for its generation. Blocks: run it on the blocking pool.
std::expected<void, UpdateInstallFailure> finish_update_phase(
    App& app, UpdatePhase phase, const std::function<Status()>& install);

// Both halves in one: the lifecycle side of an update installation, with the
// installation itself (downloaded and verified bytes written over the application)
// passed in. Blocks until the phase ends.
std::expected<void, UpdateInstallFailure> install_update_in_lifecycle(
    App& app, const std::function<Status()>& install);

}  // namespace vt

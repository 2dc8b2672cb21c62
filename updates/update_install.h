#pragma once

#include "platform/services.h"

namespace vt {

class App;

inline constexpr const char* kUpdateDialogTitle = "Update";

// Carries out an accepted update: download and signature check, then the coordinated
// shutdown as an update installation, the installation, and the restart. Every failure
// is shown in an "Update" dialog. A task: it downloads and starts the phase, then hands
// the unbounded wait, the installation and the restart to the blocking pool.
void install_update(App& app, const AvailableUpdate& update);

}  // namespace vt

#pragma once

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

// The "plugin:<service>|<command>" calls of the page, served by the backend's services.
// Called on the main thread, after the permission check.
PlatformCommandHandler make_platform_commands(LinuxDesktop& desktop);

}  // namespace vt::linux_backend

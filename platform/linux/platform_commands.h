#pragma once

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

// The "plugin:<service>|<command>" calls of the page: the toolkit-free ones shared with
// every backend, then windows, events and web views of this desktop. Called on the main
// thread, after the permission check.
CommandHandler make_platform_commands(LinuxDesktop& desktop);

}  // namespace vt::linux_backend

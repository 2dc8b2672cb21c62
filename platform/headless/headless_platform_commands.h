#pragma once

#include "platform/bridge.h"

namespace vt {

class HeadlessDesktop;

// The "plugin:<service>|<command>" calls of the page on the headless backend: the
// toolkit-free ones every backend shares, then the page's window and event calls on the
// in-memory desktop. Called on the main thread, after the permission check.
CommandHandler make_headless_platform_commands(HeadlessDesktop& desktop);

}  // namespace vt

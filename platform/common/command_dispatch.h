#pragma once

#include "platform/bridge.h"

namespace vt {

// Where a backend's bridge sends the page's commands.
struct CommandRoutes {
    const PermissionCheck* permissions = nullptr;
    CommandHandler platform;     // "plugin:<service>|<command>"
    CommandHandler application;  // every other name
};

// The one rule both backends follow for a page command: a "plugin:" name must pass the
// permission check and goes to the platform commands; any other name, from our own page
// only, goes to the application's commands; a name no handler knows is answered
// "command <name> not found". Runs on the main thread; the answer may come later.
void dispatch_page_command(App& app, const CommandRoutes& routes, CommandCall call,
                           bool local_origin);

}  // namespace vt

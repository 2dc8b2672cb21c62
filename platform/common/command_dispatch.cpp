#include "platform/common/command_dispatch.h"

#include <fmt/format.h>

#include <utility>

namespace vt {
namespace {

constexpr std::string_view kPlatformCommandPrefix = "plugin:";

}  // namespace

void dispatch_page_command(App& app, const CommandRoutes& routes, CommandCall call,
                           bool local_origin) {
    const CommandHandler* handler = &routes.application;
    if (call.name.starts_with(kPlatformCommandPrefix)) {
        if (routes.permissions == nullptr ||
            !routes.permissions->allows(call.window, call.name, local_origin)) {
            call.responder.reject(command_not_allowed_message(call.name));
            return;
        }
        handler = &routes.platform;
    } else if (!local_origin) {
        // A page that is not our own may call nothing, the application's commands included.
        call.responder.reject(command_not_allowed_message(call.name));
        return;
    }
    const std::string name = call.name;
    if (!*handler) {
        call.responder.reject(fmt::format("command {} not found", name));
        return;
    }
    // A handler that does not know the name leaves the call untouched, so its responder
    // is still here to say so.
    if (!(*handler)(app, call)) {
        call.responder.reject(fmt::format("command {} not found", name));
    }
}

}  // namespace vt

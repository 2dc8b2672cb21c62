#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.h"

namespace vt {

// The "plugin:<service>|<command>" calls that need no toolkit: the stores, the opener,
// dialogs, clipboard text, drag-out and launch at login, served through the App's
// services. Both backends register them. False, with the call untouched, for any other
// service; an unknown command of one of these services is answered "<name> is not
// supported on this platform". Called on the main thread after the permission check.
bool serve_common_platform_command(App& app, CommandCall& call);

// Answers null for success, else the failure's text.
void answer_status(Responder& responder, const Status& status);

// A backend's own service ("window", "event", ...) and what answers its commands.
struct BackendService {
    std::string_view name;
    std::function<void(const std::string& command, CommandCall& call)> serve;
};

// A backend's platform-command handler: the common services first, then its own; false,
// with the call untouched, for a service neither knows.
CommandHandler platform_command_handler(std::vector<BackendService> services);

// "<name> is not supported on this platform".
std::string platform_command_not_supported(std::string_view name);

// Splits "plugin:<service>|<command>"; nothing for any other shape.
struct PlatformCommandName {
    std::string service;
    std::string command;
};
std::optional<PlatformCommandName> split_platform_command(std::string_view name);

}  // namespace vt

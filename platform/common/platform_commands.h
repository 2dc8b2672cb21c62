#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.h"

namespace vt {

// The "plugin:<service>|<command>" calls that need no toolkit: the stores, the opener,
// dialogs, clipboard text, drag-out and launch at login, served through the App's
// services. page_command_handler() serves them first. False, with the call untouched, for any other
// service; an unknown command of one of these services is answered "<name> is not
// supported on this platform". Called on the main thread after the permission check.
bool serve_common_platform_command(App& app, CommandCall& call);
// The commands serve_common_platform_command() answers.
std::span<const std::string_view> common_platform_commands();

// Answers null for success, else the failure's text.
void answer_status(Responder& responder, const Status& status);

// "<name> is not supported on this platform".
std::string platform_command_not_supported(std::string_view name);

// Splits "plugin:<service>|<command>"; nothing for any other shape.
struct PlatformCommandName {
    std::string service;
    std::string command;
};
std::optional<PlatformCommandName> split_platform_command(std::string_view name);

}  // namespace vt

#pragma once

// The page protocol's one list of commands (web/protocol.json), for the tests that check
// the permission sets, the driver, the backends' command tables and the application's
// command table against it.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::testing {

struct ProtocolCommand {
    std::string command;               // full name: "plugin:store|get", "move_to"
    std::vector<std::string> windows;  // window kinds that may call it: "shelf", "settings"
    std::string page;                  // where the page sends it from; empty: it does not
};

// The "plugin:<service>|<command>" calls, in the list's order: the table of PROTOCOL.md's
// section 4, then the listen call of its section 3.
const std::vector<ProtocolCommand>& protocol_platform_commands();
// The application's own commands, in the list's order.
const std::vector<ProtocolCommand>& protocol_application_commands();

// The names of the commands in PROTOCOL.md's table (section 4), which the driver's
// protocol test holds a case for each of.
const std::vector<std::string>& page_platform_commands();

// The contract's "events" and "settings" lists as the file holds them.
const Json& protocol_events();
const Json& protocol_settings();
// The contract's entry for one event or setting; a test fails on a name it does not hold.
const Json& protocol_event(const std::string& name);
const Json& protocol_setting(const std::string& key);

// Empty when `value` has the shape of `type` in the contract's notation (null, "string",
// "number", "boolean", "string[]", "settings", an object of member: type; `nullable`:
// null too), else what differs, with the path to it.
std::string payload_mismatch(const Json& value, const Json& type, bool nullable = false);

// The repository's own folder, whose sources some tests read.
std::filesystem::path source_root();

}  // namespace vt::testing

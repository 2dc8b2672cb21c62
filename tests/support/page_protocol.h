#pragma once

// The page protocol's one list of commands (web/protocol.json), for the tests that check
// the permission sets, the driver, the backends' command tables and the application's
// command table against it.

#include <string>
#include <vector>

namespace vt::testing {

struct ProtocolCommand {
    std::string command;               // full name: "plugin:store|get", "move_to"
    std::vector<std::string> windows;  // window kinds that may call it: "shelf", "settings"
    std::string page;                  // where the page sends it from; empty: it does not
};

// The "plugin:<service>|<command>" calls, in the list's order: the table of PROTOCOL.md's
// section 4, then the one listen call of its section 3.
const std::vector<ProtocolCommand>& protocol_platform_commands();
// The application's own commands, in the list's order.
const std::vector<ProtocolCommand>& protocol_application_commands();

// The names of the commands in PROTOCOL.md's table (section 4), which the driver's
// protocol test holds a case for each of.
const std::vector<std::string>& page_platform_commands();

}  // namespace vt::testing

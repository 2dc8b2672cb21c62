#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace vt {

// One line of the headless driver's input: {"id", "window", "command", "args"}, or a
// control line {"id", "control": "exit" | "tray" | "state", "code", "item"}.
struct DriverRequest {
    Json id = nullptr;
    // Set when the line cannot be carried out; the driver answers it to `id`.
    std::optional<std::string> error;

    std::optional<std::string> control;  // "" for a control that is no text
    std::optional<int> exit_code;
    std::string tray_item;

    std::string window = "shelf-0";
    std::string command;
    Json args = Json::object();
};

// Decodes one line; never throws, whatever the line holds.
DriverRequest decode_driver_request(std::string_view line);

}  // namespace vt

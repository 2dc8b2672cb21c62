#pragma once

#include <string>
#include <vector>

namespace vt::testing {

// Every platform command web/PROTOCOL.md lists for the page, in its order.
inline const std::vector<std::string>& page_platform_commands() {
    static const std::vector<std::string> commands = {
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:store|load",
        "plugin:store|get",
        "plugin:store|set",
        "plugin:store|delete",
        "plugin:store|entries",
        "plugin:store|save",
        "plugin:clipboard-manager|read_text",
        "plugin:clipboard-manager|write_text",
        "plugin:opener|open_url",
        "plugin:opener|open_path",
        "plugin:opener|reveal_item_in_dir",
        "plugin:dialog|open",
        "plugin:dialog|message",
        "plugin:dialog|ask",
        "plugin:dialog|confirm",
        "plugin:drag|start_drag",
        "plugin:autostart|is_enabled",
        "plugin:autostart|enable",
        "plugin:autostart|disable",
        "plugin:window|show",
        "plugin:window|hide",
        "plugin:window|close",
        "plugin:window|set_focus",
        "plugin:window|destroy",
        "plugin:window|intercept_close",
        "plugin:window|start_dragging",
        "plugin:window|set_size",
        "plugin:window|set_position",
        "plugin:window|outer_position",
        "plugin:window|inner_size",
    };
    return commands;
}

}  // namespace vt::testing

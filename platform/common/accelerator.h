#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/services.h"

namespace vt {

// Reads an accelerator text: modifiers, then exactly one key, joined by "+". Names are
// matched without regard to letter case.
// Modifiers: "Super", "Cmd", "Command" (the Super key); "Ctrl", "Control", and
// "CmdOrCtrl", "CommandOrControl", "CommandOrCtrl", "CmdOrControl" (Control on this
// system); "Alt", "Option"; "Shift". Modifiers may come in any order, each once.
// Keys: "A".."Z", "0".."9", "F1".."F24", "Space", "Up", "Down", "Left", "Right",
// "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
// "PageDown" (and a few common aliases such as "Esc", "Return", "ArrowUp").
// The result's key is the canonical name from that list.
Result<Accelerator> parse_accelerator(std::string_view text);

// The canonical text: "Super+Ctrl+Alt+Shift+<key>" with only the modifiers that are set.
std::string format_accelerator(const Accelerator& accelerator);

// An accelerator as the page shows it on this system: the "CmdOrCtrl" family reads "Ctrl"
// and a whole-word "Super" reads "Win"; the rest is kept as written.
std::string accelerator_display_text(std::string_view accelerator);

// The X keysym name of a canonical key: "d" for "D", "Return" for "Enter", "Prior" for
// "PageUp"; names X shares ("F1", "Up", "Escape") as they are.
std::string keysym_name(const std::string& key);

}  // namespace vt

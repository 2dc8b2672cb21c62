#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/windows.h"
#include "platform/geometry.h"
#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// The number in a shelf label: after "shelf-", one optional "+" and one or more ASCII
// digits whose value fits in 32 bits (leading zeros allowed). None for anything else.
std::optional<uint32_t> parse_shelf_number(std::string_view label);

// `shelfWidth` x `shelfHeight` in logical points, each clamped (lower bound first).
LogicalSize shelf_size_from_settings(App& app);

// Builds a hidden, unplaced shelf window from the current settings, with its backdrop.
// The window layer's build error is returned unchanged.
Status create_shelf_window(App& app, const std::string& label);

// Opens the next numbered shelf at the pointer and shows it. None while a lifecycle
// phase runs (no number is taken) or when the window cannot be built (the number stays
// used up).
std::optional<std::string> open_new_shelf(App& app);

// Brings the highest-numbered shelf (hidden ones too) to the pointer, shows and focuses
// it, or opens a new one when there is none. None while a lifecycle phase runs.
std::optional<std::string> show_shelf_at_cursor(App& app);

// The label of the first visible shelf whose outer rectangle holds the pointer, or none.
// The first failing query ends the search with its message.
Result<std::optional<std::string>> shelf_at_cursor(App& app);

// "shelf-0" when that window exists.
std::optional<std::string> first_shelf_window(App& app);

// The single-instance callback for every later launch: its arguments are not used.
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);

}  // namespace vt

#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// The page commands of shelf windows and the hotkey; arguments are decoded in their
// documented order.
Result<Json> summon_shelf_command(App& app, const Json& args);
Result<Json> shelf_at_cursor_command(App& app, const Json& args);
Result<Json> apply_always_on_top_command(App& app, const Json& args);
Result<Json> save_shelf_state_command(App& app, const Json& args);
Result<Json> set_hotkey_command(App& app, const Json& args);

// The commands of new shelves, the settings window, forgetting shelves and stashed text.
Result<Json> new_shelf_command(App& app, const Json& args);
Result<Json> open_settings_command(App& app, const Json& args);
Result<Json> apply_all_workspaces_command(App& app, const Json& args);
Result<Json> forget_shelf_command(App& app, const Json& args);
Result<Json> forget_all_shelves_command(App& app, const Json& args);
Result<Json> stash_text_command(App& app, const Json& args);

// The file stem `stash_text` builds from a page's name: its first 40 characters, every
// character that is not a letter, a digit or one of "-_. " replaced by "_"; "snippet"
// when that leaves nothing but white space.
std::string stash_file_stem(std::string_view name);

// 1 to 12 ASCII letters or digits.
bool is_valid_stash_extension(std::string_view ext);

}  // namespace vt

#pragma once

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

}  // namespace vt

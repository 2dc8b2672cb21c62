#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/services.h"
#include "platform/store.h"

namespace vt {

class App;

// The status-bar menu's entry that the hotkey also triggers: it shows the hotkey in effect.
inline constexpr const char* kShowShelfMenuItem = "show";

// Switches the registered shortcut to `accelerator`: the new one is registered before
// the old one is released, so a failure never leaves the user without one.
Status replace_global_shortcut(App& app, const std::string& accelerator);

// Switches the shortcut and stores `hotkey` in "settings.json"; when the store cannot be
// written, the previous shortcut and setting are put back.
Status set_hotkey(App& app, const std::string& accelerator);

// Sets `hotkey` in the open settings store and announces the change; does not save.
void store_hotkey_setting(Store& settings, const Json& accelerator);

// The handler of every registration: a press shows the newest shelf; a release does
// nothing.
void on_hotkey_event(App& app, ShortcutState state);

}  // namespace vt

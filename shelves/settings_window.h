#pragma once

#include "platform/window_layer.h"

namespace vt {

class App;

inline constexpr const char* kSettingsWindowTitle = "Vantorelk Settings";

WindowAttributes settings_window_attributes();

// Shows the settings window, building it when there is none. Does nothing while a
// lifecycle phase runs; every failure is dropped.
void open_settings_window(App& app);

}  // namespace vt

#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// Reads `radius` and has the backdrop installed on the main thread. Applied once per
// new shelf window and to "shelf-0" at start-up; never again when the setting changes.
void apply_corner_radius(App& app, const std::string& label);

// Main thread only: adds a translucent rounded backdrop under the window's page.
void install_window_backdrop(App& app, const std::string& label, double radius);

// Sets always-on-top on every shelf window; each window's failure is ignored.
void apply_always_on_top(App& app, bool value);

}  // namespace vt

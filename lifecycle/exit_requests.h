#pragma once

#include "platform/window_layer.h"

namespace vt {

class App;

// The run-event handler: turns exit requests into quit phases until the exit is approved.
void on_run_event(App& app, RunEvent& event);

}  // namespace vt

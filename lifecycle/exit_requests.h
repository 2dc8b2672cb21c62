#pragma once

#include "platform/window_layer.h"

namespace vt {

class App;

// The run-event handler: lets an approved exit pass and turns every other exit
// request into a quit phase (or joins the one under way); a page that ended counts as
// answered. Main thread.
void on_run_event(App& app, RunEvent& event);

}  // namespace vt

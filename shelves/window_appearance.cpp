/*
 * Applies appearance settings to windows: the corner radius is read from settings and handed to
 * the main thread to install as a backdrop, and always-on-top is set on each shelf window with
 * failures ignored.
 */
#include "shelves/window_appearance.h"

#include "core/settings.h"
#include "core/windows.h"
#include "platform/app.h"

namespace vt {

void apply_corner_radius(App& app, const std::string& label) {
    const double radius = read_setting_number(app, kRadiusSetting, kDefaultRadius);
    // A failed hand-off leaves the window without a backdrop.
    (void)app.windows().run_on_main_thread(
        [&app, label, radius] { install_window_backdrop(app, label, radius); });
}

void install_window_backdrop(App& app, const std::string& label, double radius) {
    WindowLayer& windows = app.windows();
    // Off the main thread this does nothing, which is why apply_corner_radius goes through
    // run_on_main_thread.
    if (!windows.is_main_thread()) {
        return;
    }
    (void)windows.set_backdrop(label, radius);
}

void apply_always_on_top(App& app, bool value) {
    for (const std::string& label : collect_shelf_windows(app)) {
        (void)app.windows().set_always_on_top(label, value);
    }
}

}  // namespace vt

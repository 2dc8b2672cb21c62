#include "shelves/settings_window.h"

#include "core/windows.h"
#include "lifecycle/acknowledgements.h"
#include "lifecycle/phases.h"
#include "platform/app.h"

namespace vt {

WindowAttributes settings_window_attributes() {
    WindowAttributes attributes;
    attributes.label = kSettingsLabel;
    attributes.url = "index.html";
    attributes.title = kSettingsWindowTitle;
    attributes.width = 420;
    attributes.height = 640;
    attributes.resizable = false;
    attributes.visible = true;
    attributes.focused = true;
    attributes.centered = true;
    // The page draws its own title bar and rounded surface.
    attributes.decorations = false;
    attributes.transparent = true;
    // Shelves are always on top: the settings window must not open under one.
    attributes.above_own_windows = true;
    return attributes;
}

void open_settings_window(App& app) {
    if (lifecycle_busy(app)) {
        return;
    }
    WindowLayer& windows = app.windows();
    if (windows.has_window(kSettingsLabel)) {
        (void)windows.show(kSettingsLabel);
        (void)windows.set_focus(kSettingsLabel);
        return;
    }
    // A new window has not reported ready or finished yet, whatever an earlier one did.
    reset_settings_window_flags(app);
    (void)windows.create_window(settings_window_attributes());
}

}  // namespace vt

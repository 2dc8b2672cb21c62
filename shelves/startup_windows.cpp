/*
 * Runs the shelf-window part of start-up around the "shelf-0" window that already exists by then.
 * It applies the current flags and backdrop to it, restores saved shelves only when persistence is
 * on, and uses the RestoredShelves counts to decide whether "shelf-0" is shown fresh, closed or
 * left as restored.
 */
#include "shelves/startup_windows.h"

#include "core/settings.h"
#include "platform/app.h"
#include "shelves/placement.h"
#include "shelves/shelf_windows.h"
#include "shelves/window_appearance.h"

namespace vt {

void prepare_first_shelf(App& app) {
    // Settings are read before the window is looked up, even when there is no "shelf-0".
    const bool always_on_top = read_setting_bool(app, kAlwaysOnTopSetting, kDefaultAlwaysOnTop);
    const bool all_workspaces =
        read_setting_bool(app, kAllWorkspacesSetting, kDefaultAllWorkspaces);
    auto first = first_shelf_window(app);
    if (!first) {
        return;
    }
    (void)app.windows().set_always_on_top(*first, always_on_top);
    (void)app.windows().set_visible_on_all_workspaces(*first, all_workspaces);
    apply_corner_radius(app, *first);
}

RestoredShelves restore_shelves_at_startup(App& app) {
    // Only JSON true counts: the string "true" leaves "shelves.json" unread.
    if (!read_persist_shelves(app)) {
        return {};
    }
    return restore_saved_shelves(app);
}

void present_first_shelf(App& app, const RestoredShelves& restored) {
    auto first = first_shelf_window(app);
    if (!first) {
        return;
    }
    WindowLayer& windows = app.windows();
    // restored_count includes "shelf-0" when its entry was reused, so zero means no saved shelf
    // was shown at all.
    if (restored.restored_count == 0) {
        (void)windows.set_inner_size_logical(*first, shelf_size_from_settings(app));
        place_near_cursor(app, *first);
        (void)windows.show(*first);
    } else if (!restored.first_shelf_restored) {
        (void)windows.close(*first);
    }
}

void setup_shelf_windows(App& app) {
    prepare_first_shelf(app);
    present_first_shelf(app, restore_shelves_at_startup(app));
}

}  // namespace vt

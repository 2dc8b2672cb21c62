/*
 * Runs start-up in a fixed order: the drag image and AppState, move recovery, the tray item, the
 * hotkey, the first shelf's flags, an optional shelf restore, showing the first shelf, then the
 * update check. Only a failed drag image or tray install stops it; the other steps report to
 * standard error and carry on.
 */
#include "core/startup.h"

#include <algorithm>
#include <cstdio>
#include <format>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/tray_menu.h"
#include "core/windows.h"
#include "platform/app.h"
#include "shelves/capture.h"
#include "shelves/hotkey.h"
#include "shelves/placement.h"
#include "shelves/shelf_persistence.h"
#include "shelves/shelf_windows.h"
#include "shelves/window_appearance.h"
#include "transfer/engine.h"
#include "updates/update_check.h"

namespace vt {
namespace {

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Resolves moves a crash interrupted; never stops start-up.
void recover_moves(App& app) {
    auto data = app.paths().app_data_dir();
    if (!data) {
        report(std::format("Could not locate move recovery directory: {}", data.error()));
        return;
    }
    const std::string journal = (*data / "move-journal").string();
    // The journal directory is created before recovery reads it; if that fails, the failure is
    // reported and recovery is skipped.
    if (auto prepared = create_dir_all_durable(journal); !prepared) {
        report(std::format("Could not prepare move recovery directory: {}", prepared.error()));
        return;
    }
    if (auto recovered = recover_interrupted_moves(journal); !recovered) {
        report(std::format("Could not recover interrupted moves: {}", recovered.error()));
    }
}

// The stored hotkey, else the default; the default is tried once more only when the
// stored text was not already it, and written back only when that try succeeds.
void register_hotkey(App& app) {
    auto stored = read_setting(app, "hotkey");
    const std::string accelerator =
        stored && stored->is_string() ? stored->get<std::string>() : kDefaultHotkey;
    auto registered = replace_global_shortcut(app, accelerator);
    if (registered) {
        return;
    }
    report(std::format("Could not register global shortcut {}: {}", accelerator,
                       registered.error()));
    // Example: stored "Alt+S" fails, so the default is tried; if the stored text was already the
    // default, it is not tried twice and nothing is written.
    if (accelerator == kDefaultHotkey || !replace_global_shortcut(app, kDefaultHotkey)) {
        return;
    }
    // Written only after the default has registered, so the stored hotkey names the active one;
    // the save result is dropped.
    if (auto store = app.stores().open(kSettingsStore)) {
        store_hotkey_setting(**store, Json(kDefaultHotkey));
        (void)(*store)->save();
    }
}

// Both flags default to true when absent or not JSON booleans, and the results of the window calls
// are dropped.
void apply_first_shelf_flags(App& app) {
    auto first = first_shelf_window(app);
    if (!first) {
        return;
    }
    (void)app.windows().set_always_on_top(*first, read_setting_bool(app, "alwaysOnTop", true));
    (void)app.windows().set_visible_on_all_workspaces(*first,
                                                      read_setting_bool(app, "allWorkspaces", true));
    apply_corner_radius(app, *first);
}

void show_first_shelf(App& app, const RestoredShelves& restored) {
    auto first = first_shelf_window(app);
    if (!first) {
        return;
    }
    // With no shelves restored, the first window is sized, placed and shown; if shelves were
    // restored without it, it is closed; otherwise it is left as is.
    if (restored.count == 0) {
        // Example: a shelfWidth of 900 gives 800, 100 gives 220 and an absent value gives 340;
        // height is clamped to 150..700 with 260 as its default.
        double width = std::min(std::max(read_setting_number(app, "shelfWidth", 340), 220.0), 800.0);
        double height =
            std::min(std::max(read_setting_number(app, "shelfHeight", 260), 150.0), 700.0);
        (void)app.windows().set_inner_size_logical(*first, LogicalSize{width, height});
        place_near_cursor(app, *first);
        (void)app.windows().show(*first);
    } else if (!restored.first_shelf_restored) {
        (void)app.windows().close(*first);
    }
}

}  // namespace

Status setup_application(App& app) {
    // No dock icon to hide on Linux: the tray item is the application's presence.
    auto drag_icon = write_drag_image(app);
    if (!drag_icon) {
        return fail(drag_icon.error());
    }
    app.state().manage(std::make_shared<AppState>(*drag_icon));
    recover_moves(app);
    // A tray failure returns its status, so the hotkey, the shelves and the update check never
    // run.
    if (auto tray = install_status_bar(app); !tray) {
        return tray;
    }
    register_hotkey(app);
    apply_first_shelf_flags(app);
    RestoredShelves restored;
    if (read_persist_shelves(app)) {
        restored = restore_saved_shelves(app);
    }
    show_first_shelf(app, restored);
    check_for_updates(app, false);
    return {};
}

}  // namespace vt

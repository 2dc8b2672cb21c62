/*
 * Builds the tray icon and its menu, and dispatches menu choices. install_status_bar reads the
 * update policy for the update entry's text, puts the registered hotkey on the show entry, creates
 * the icon and only then routes menu events to handle_tray_menu_event. The screenshot choice runs
 * capture_screenshot_to_shelf on a detached thread. g_running_screenshot_threads counts each such
 * thread from just before it starts until it finishes.
 */
#include "app/tray_menu.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "app/tray_icon.h"
#include "core/app_state.h"
#include "lifecycle/phases.h"
#include "platform/app.h"
#include "platform/common/utf8.h"
#include "platform/page_contract.h"
#include "shelves/hotkey.h"
#include "shelves/screenshot.h"
#include "shelves/settings_window.h"
#include "shelves/shelf_windows.h"
#include "updates/distribution.h"
#include "updates/update_check.h"

namespace vt {
namespace {
// Milliseconds to wait between showing the shelf and sending it the screenshot.
constexpr uint64_t kShotDeliveryPauseMs = 400;
std::atomic<int> g_running_screenshot_threads = 0;
}  // namespace

int running_screenshot_threads() {
    return g_running_screenshot_threads.load();
}

std::vector<TrayMenuItem> tray_menu_items(const std::string& update_text) {
    return {
        {kShowShelfMenuItem, "Show Shelf at Cursor", kDefaultHotkey},
        {"new", "New Shelf", ""},
        {"shot", "Capture Screenshot", ""},
        {"settings", "Settings\u2026", ""},
        {"update", update_text, ""},
        {"", "", "", true},
        {"clear", "Clear All Shelves", ""},
        {"", "", "", true},
        {"quit", "Quit Vantorelk", ""},
    };
}

Status install_status_bar(App& app) {
    auto policy = read_app_distribution_config(app);
    if (!policy) {
        return fail(policy.error());
    }
    auto menu = tray_menu_items(update_menu_text(policy->updates));
    // The hotkey in effect, none before one is registered (a change updates the entry).
    std::string hotkey;
    if (auto state = find_app_state(app)) {
        // lock() can yield nothing, and the value it holds can itself be empty. In either case
        // hotkey stays empty, and that empty string replaces kDefaultHotkey on the show entry
        // below.
        if (auto current = state->current_hotkey.lock(); current && **current) {
            hotkey = ***current;
        }
    }
    for (TrayMenuItem& item : menu) {
        if (item.id == kShowShelfMenuItem) {
            item.accelerator = hotkey;
        }
    }
    // When creation fails, the menu event handler is never installed.
    if (auto created = app.tray().create(kTrayIconId, menu, std::string(tray_icon_png()), true,
                                         true, kTrayTooltip);
        !created) {
        return created;
    }
    // The handler keeps app by reference for as long as the tray delivers events.
    app.tray().on_menu_event([&app](const std::string& id) { handle_tray_menu_event(app, id); });
    return {};
}

void handle_tray_menu_event(App& app, const std::string& item_id) {
    // Every choice, quit included, is dropped while the lifecycle is busy. Ids not matched below
    // are ignored as well.
    if (lifecycle_busy(app)) {
        return;
    }
    if (item_id == "show") {
        show_shelf_at_cursor(app);
    } else if (item_id == "new") {
        open_new_shelf(app);
    } else if (item_id == "shot") {
        // The count is raised before the thread exists, so it never misses a running capture. The
        // catch lowers it again when std::thread throws.
        ++g_running_screenshot_threads;
        try {
            std::thread([&app] {
                capture_screenshot_to_shelf(app);
                --g_running_screenshot_threads;
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the choice has no effect, like any failed entry.
            --g_running_screenshot_threads;
        }
    } else if (item_id == "settings") {
        open_settings_window(app);
    } else if (item_id == "update") {
        check_for_updates(app, true);
    } else if (item_id == "clear") {
        (void)app.bridge().emit_all(kShelfClearEvent, Json(nullptr));
    } else if (item_id == "quit") {
        app.windows().request_exit(0);
    }
}

void capture_screenshot_to_shelf(App& app) {
    auto shot = take_interactive_screenshot(app);
    // Ends quietly both when the capture fails and when it yields no picture.
    if (!shot || !shot->has_value()) {
        return;
    }
    auto label = show_shelf_at_cursor(app);
    // Gives a shelf that was just opened time to load its page before the event.
    app.clock().sleep_ms(kShotDeliveryPauseMs);
    // The pause above has already run by now, even when no shelf label came back.
    if (!label) {
        return;
    }
    (void)app.bridge().emit_to(*label, kShelfAddEvent,
                               Json::array({utf8_lossy((*shot)->string())}));
}

}  // namespace vt

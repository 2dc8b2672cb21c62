// The settings window of the real application: opened from the tray, closed by its page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

TEST(AppSettingsWindow, OpensFromTheTrayAndClosesThroughItsCloseButton) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    move_pointer(300, 300);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", placed_at_pointer(300, 300, 340, 260))) << app.log();

    // 420 x 640, centred on the 1280 x 800 screen.
    const Rect centred{(1280 - 420) / 2, (800 - 640) / 2, 420, 640};
    app.choose_tray_item("settings");
    ASSERT_TRUE(app.wait_for_frame("settings", centred)) << app.log();
    auto settings = app.window("settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->title, "Vantorelk Settings");
    EXPECT_EQ(settings->net_wm_state.find("_NET_WM_STATE_ABOVE"), std::string::npos)
        << settings->net_wm_state;

    // Choosing it again keeps the one window.
    app.choose_tray_item("settings");
    EXPECT_TRUE(app.wait_for_frame("settings", centred));
    int settings_windows = 0;
    for (const auto& window : app.windows()) {
        settings_windows += window.label == "settings";
    }
    EXPECT_EQ(settings_windows, 1);
    EXPECT_TRUE(wait_painted(centred)) << "the settings window shows no page";
    screenshot("settings-window");

    // The close button sits at the right end of the page's 40-pixel title bar on Linux;
    // the page finishes its changes, then the core closes the window.
    run({"xdotool", "mousemove", "--window", settings->id, "395", "20", "click", "1"});
    EXPECT_TRUE(app.wait_until_gone("settings")) << app.log();
    EXPECT_TRUE(app.wait_for_frame("shelf-0", placed_at_pointer(300, 300, 340, 260), 0ms));

    // A new window after the close, and a quit that it answers.
    app.choose_tray_item("settings");
    EXPECT_TRUE(app.wait_for_frame("settings", centred));
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// The window manager's stacking order, bottom first, as window ids in decimal.
std::vector<std::string> stacking_order() {
    auto line = run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).output;
    std::vector<std::string> ids;
    auto at = line.find('#');
    std::stringstream list(at == std::string::npos ? "" : line.substr(at + 1));
    for (std::string id; std::getline(list, id, ',');) {
        ids.push_back(std::to_string(std::strtoul(id.c_str(), nullptr, 16)));
    }
    return ids;
}

// The window manager's stacking position of `id`, bottom first; -1 when it is not listed.
std::ptrdiff_t stacking_position(const std::string& id) {
    auto order = stacking_order();
    auto found = std::find(order.begin(), order.end(), id);
    return found == order.end() ? -1 : found - order.begin();
}

// Under a window manager the shelves are always on top; the settings window must not open
// under one nor be covered by a shelf opened while it is open, yet it is not itself always
// on top of other applications: another program the user turns to comes in front of it.
TEST(AppSettingsWindow, StaysAboveAlwaysOnTopShelvesOnlyWhileItIsActive) {
    SKIP_WITHOUT_DISPLAY("openbox", "xmessage");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    AppProcess app;
    move_pointer(640, 400);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", placed_at_pointer(640, 400, 340, 260))) << app.log();

    const Rect centred{(1280 - 420) / 2, (800 - 640) / 2, 420, 640};
    app.choose_tray_item("settings");
    ASSERT_TRUE(app.wait_for_frame("settings", centred)) << app.log();
    auto position = [&](const std::string& label) -> std::ptrdiff_t {
        auto window = app.window(label);
        return window ? stacking_position(window->id) : -1;
    };
    auto is_above_shelves = [&] {
        auto settings = position("settings");
        for (const auto& window : app.windows()) {
            if (window.label.starts_with("shelf-") && position(window.label) > settings) {
                return false;
            }
        }
        return settings >= 0;
    };
    EXPECT_TRUE(wait_until(is_above_shelves, 5s)) << "the settings window opened under a shelf";

    // A shelf opened while the settings window is open goes under it too.
    move_pointer(640, 300);
    app.choose_tray_item("new");
    ASSERT_TRUE(app.wait_for_frame("shelf-1", placed_at_pointer(640, 300, 340, 260))) << app.log();
    EXPECT_TRUE(wait_until(is_above_shelves, 5s)) << "a new shelf covers the settings window";

    auto settings = app.window("settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->net_wm_state.find("_NET_WM_STATE_ABOVE"), std::string::npos)
        << settings->net_wm_state;
    for (const char* shelf : {"shelf-0", "shelf-1"}) {
        auto window = app.window(shelf);
        ASSERT_TRUE(window) << shelf;
        EXPECT_NE(window->net_wm_state.find("_NET_WM_STATE_ABOVE"), std::string::npos)
            << shelf << ": " << window->net_wm_state;
    }

    // Another program, over part of the settings window, activated by a click: it comes in
    // front of the settings window, and the shelves stay in front of both.
    HelperProcess other({"xmessage", "-geometry", "300x200+300+60", "-title", "vt other program",
                         "another program"},
                        "");
    std::string other_id;
    ASSERT_TRUE(wait_until([&] {
        auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "vt other program"});
        other_id = ids.output.substr(0, ids.output.find('\n'));
        return !other_id.empty();
    })) << "xmessage did not open";
    run({"xdotool", "mousemove", "--window", other_id, "150", "40", "click", "1"});
    EXPECT_TRUE(wait_until(
        [&] {
            auto other_at = stacking_position(other_id);
            return other_at > position("settings") && other_at < position("shelf-0") &&
                   other_at < position("shelf-1");
        },
        5s))
        << "the other program stays behind the settings window";

    // Turned to again (a click on its bottom-left corner, clear of the shelves), the
    // settings window comes back above the shelves.
    run({"xdotool", "mousemove", "--window", settings->id, "10", "630", "click", "1"});
    EXPECT_TRUE(wait_until(is_above_shelves, 5s)) << "the settings window stays under a shelf";
    EXPECT_GT(position("settings"), stacking_position(other_id));

    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

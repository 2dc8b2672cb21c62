// The settings window of the real application: opened from the tray, closed by its page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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
    const std::string other_id = visible_window("vt other program");
    ASSERT_FALSE(other_id.empty()) << "xmessage did not open";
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

bool viewable_window(const std::string& id) {
    return run({"xwininfo", "-id", id}).output.find("IsViewable") != std::string::npos;
}

// The workspace the window manager has the window on (_NET_WM_DESKTOP, as xprop prints
// it: 4294967295 is every workspace); empty when it says none.
std::string desktop_of(const std::string& id) {
    auto line = run({"xprop", "-id", id, "_NET_WM_DESKTOP"}).output;
    auto at = line.find(" = ");
    return at == std::string::npos ? "" : line.substr(at + 3, line.find('\n') - at - 3);
}

constexpr const char* kAllDesktops = "4294967295";

// Settings opened from a shelf's own Actions menu, under a window manager that moves a
// window's parent with it from workspace to workspace: every shelf stays on all of them
// while the settings window is open (turned to, away and back) and after it closes, and
// shows on another workspace; the settings window is on the current one only. The same
// for the folder chooser a shelf opens.
TEST(AppSettingsWindow, OpenedFromAShelfEveryShelfStaysOnAllWorkspaces) {
    SKIP_WITHOUT_DISPLAY("openbox", "xmessage");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    AppProcess app;
    app.write_store("settings.json", {{"persistShelves", true}});
    const auto file = app.root() / "files" / "notes.txt";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "notes";
    app.write_store(
        "shelves.json",
        {{"shelf-1",
          {{"items", {file_item(file, "file")}}, {"pos", {60, 80}}, {"size", {340, 260}}}},
         {"shelf-2", {{"items", Json::array()}, {"pos", {860, 80}}, {"size", {340, 260}}}}});
    app.start();
    const Rect shelf{60, 80, 340, 260};
    ASSERT_TRUE(app.wait_for_frame("shelf-1", shelf)) << app.log();
    ASSERT_TRUE(app.wait_for_frame("shelf-2", {860, 80, 340, 260})) << app.log();
    ASSERT_TRUE(wait_painted(shelf)) << app.log();
    const std::vector<std::string> shelves{"shelf-1", "shelf-2"};
    // Each shelf's workspace, "shelf-1 4294967295 shelf-2 4294967295".
    auto shelf_desktops = [&] {
        std::string seen;
        for (const auto& label : shelves) {
            auto window = app.window(label);
            seen += label + " " + (window ? desktop_of(window->id) : "gone") + " ";
        }
        return seen;
    };
    const std::string everywhere =
        std::string("shelf-1 ") + kAllDesktops + " shelf-2 " + kAllDesktops + " ";
    ASSERT_TRUE(wait_until([&] { return shelf_desktops() == everywhere; }, 5s)) << shelf_desktops();

    // The Actions button, then its last entry, "Settings…", with the keyboard. A click the
    // page takes before it listens is lost: the menu is asked for again.
    for (int attempt = 0; attempt < 4 && !app.window("settings"); ++attempt) {
        run({"xdotool", "mousemove", std::to_string(shelf.x + shelf.width - 60),
             std::to_string(shelf.y + 22), "click", "1"});
        std::this_thread::sleep_for(700ms);
        run({"xdotool", "key", "End", "Return"});
        wait_until([&] { return app.window("settings").has_value(); }, 3s);
    }
    const Rect centred{(1280 - 420) / 2, (800 - 640) / 2, 420, 640};
    ASSERT_TRUE(app.wait_for_frame("settings", centred)) << app.log();
    auto settings = app.window("settings");
    ASSERT_TRUE(settings);
    // The window manager answers the settings window's first activation after it maps.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shelf_desktops(), everywhere) << "with the settings window open";
    EXPECT_NE(desktop_of(settings->id), kAllDesktops)
        << "the settings window is on every workspace";

    // Another program turned to, then the settings window again.
    HelperProcess other({"xmessage", "-geometry", "300x200+200+420", "-title", "vt other program",
                         "another program"},
                        "");
    const std::string other_id = visible_window("vt other program");
    ASSERT_FALSE(other_id.empty()) << "xmessage did not open";
    run({"xdotool", "mousemove", "--window", other_id, "150", "40", "click", "1"});
    std::this_thread::sleep_for(500ms);
    run({"xdotool", "mousemove", "--window", settings->id, "10", "630", "click", "1"});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shelf_desktops(), everywhere) << "with the settings window turned to again";

    run({"xdotool", "mousemove", "--window", settings->id, "395", "20", "click", "1"});
    ASSERT_TRUE(app.wait_until_gone("settings")) << app.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(shelf_desktops(), everywhere) << "after the settings window closed";

    // The same with the folder chooser of "Copy to…", the second entry of the Actions menu.
    const std::string chooser = open_copy_to_chooser(shelf);
    ASSERT_FALSE(chooser.empty()) << "no folder chooser opened\n" << app.log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shelf_desktops(), everywhere) << "with the folder chooser open";
    run({"xdotool", "windowfocus", "--sync", chooser});
    run({"xdotool", "key", "Escape"});
    EXPECT_TRUE(wait_until([&] { return !viewable_window(chooser); }, 5s)) << "the chooser stays";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(shelf_desktops(), everywhere) << "after the folder chooser closed";

    // On the second workspace both shelves show.
    run({"xdotool", "set_desktop", "1"});
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& label : shelves) {
                auto window = app.window(label);
                if (!window || !window->viewable) {
                    return false;
                }
            }
            return true;
        },
        5s))
        << "a shelf is missing on the second workspace";
    run({"xdotool", "set_desktop", "0"});

    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

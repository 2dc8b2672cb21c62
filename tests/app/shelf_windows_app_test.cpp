// Shelf windows of the real application: where they open and what they are called.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

constexpr int kShelfWidth = 340;
constexpr int kShelfHeight = 260;

Rect shelf_at(int px, int py) {
    return placed_at_pointer(px, py, kShelfWidth, kShelfHeight);
}

// Hidden with Escape where the user had moved it, the shelf comes back at the pointer from
// the tray icon's "Show Shelf at Cursor" a moment later, and stays there: a window manager
// that has just let the hidden window go may put it back at its old place after the move.
TEST(AppShelfWindows, AShelfHiddenAMomentAgoComesBackAtThePointer) {
    SKIP_WITHOUT_DISPLAY("openbox", "trayer");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    HelperProcess tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                        "--width", "200", "--height", "30"},
                       "");
    AppProcess app;
    move_pointer(500, 400);
    app.start();
    ASSERT_TRUE(wait_until([&] { return !docked_windows(app).empty(); })) << app.log();
    auto first = app.window("shelf-0");
    ASSERT_TRUE(first && first->viewable) << app.log();
    ASSERT_TRUE(wait_painted(first->frame));
    for (int round = 0; round < 6; ++round) {
        auto shelf = app.window("shelf-0");
        ASSERT_TRUE(shelf);
        run({"xdotool", "windowmove", "--sync", shelf->id, "60", "60"});
        ASSERT_TRUE(app.wait_for_frame("shelf-0", {60, 60, kShelfWidth, kShelfHeight}));
        // Escape in the focused shelf hides it (a click the page has not taken yet is lost).
        for (int attempt = 0; attempt < 5 && app.window("shelf-0")->viewable; ++attempt) {
            run({"xdotool", "mousemove", "--window", shelf->id, "150", "120", "click", "1"});
            run({"xdotool", "key", "Escape"});
            wait_until([&] { return !app.window("shelf-0")->viewable; }, 1s);
        }
        ASSERT_FALSE(app.window("shelf-0")->viewable) << "Escape did not hide the shelf";
        // The tray's icon clicked, its first entry chosen a moment later, as a hand does.
        const auto icon = docked_windows(app);
        ASSERT_FALSE(icon.empty()) << "the tray icon is not docked";
        run({"xdotool", "mousemove", "--window", icon.front(), "4", "4", "click", "1"});
        std::this_thread::sleep_for(700ms);
        run({"xdotool", "key", "Down", "Return"});
        const auto [px, py] = pointer();
        Rect placed;
        EXPECT_TRUE(wait_until(
            [&] {
                auto now = app.window("shelf-0");
                if (now && now->viewable && now->frame != Rect{60, 60, kShelfWidth, kShelfHeight}) {
                    placed = now->frame;
                    return true;
                }
                return false;
            },
            5s))
            << "the shelf came back where it was hidden, not at the pointer " << px << "," << py;
        EXPECT_LE(std::abs(placed.x + kShelfWidth / 2 -
                           std::clamp(px, 8 + kShelfWidth / 2, 1280 - 8 - kShelfWidth / 2)),
                  2)
            << describe(placed) << " for the pointer at " << px << "," << py;
        // Still there once the watch after the map is over.
        std::this_thread::sleep_for(3500ms);
        EXPECT_TRUE(app.wait_for_frame("shelf-0", placed, 0ms))
            << "moved from " << describe(placed);
    }
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

TEST(AppShelfWindows, StartUpAndNewShelvesOpenCentredOnThePointer) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    move_pointer(500, 400);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", shelf_at(500, 400))) << app.log();
    auto first = app.window("shelf-0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "Vantorelk");
    EXPECT_NE(first->net_wm_state.find("_NET_WM_STATE_ABOVE"), std::string::npos);
    EXPECT_NE(first->net_wm_state.find("_NET_WM_STATE_STICKY"), std::string::npos);
    // The built-in 32 x 32 icon is every window's icon.
    const std::string icon = run({"xprop", "-id", first->id, "_NET_WM_ICON"}).output;
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon;

    // Each "New Shelf" takes the next number and opens where the pointer is now.
    move_pointer(300, 300);
    app.choose_tray_item("new");
    EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(300, 300)));
    // Later shelves stay out of the taskbar and the pager like the first.
    for (const char* label : {"shelf-0", "shelf-1"}) {
        auto shelf = app.window(label);
        ASSERT_TRUE(shelf) << label;
        EXPECT_NE(shelf->net_wm_state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos)
            << label << ": " << shelf->net_wm_state;
        EXPECT_NE(shelf->net_wm_state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos)
            << label << ": " << shelf->net_wm_state;
    }
    move_pointer(900, 450);
    app.choose_tray_item("new");
    EXPECT_TRUE(app.wait_for_frame("shelf-2", shelf_at(900, 450)));
    EXPECT_TRUE(app.wait_for_frame("shelf-0", shelf_at(500, 400), 0ms)) << "shelf-0 moved";
    EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(300, 300), 0ms)) << "shelf-1 moved";
    EXPECT_TRUE(wait_painted(shelf_at(900, 450))) << "shelf-2 shows no page";
    screenshot("new-shelves");

    // Near the bottom-right corner the shelf stays 8 pixels inside the screen.
    move_pointer(1275, 795);
    app.choose_tray_item("new");
    EXPECT_TRUE(app.wait_for_frame(
        "shelf-3", {1280 - kShelfWidth - 8, 800 - kShelfHeight - 8, kShelfWidth, kShelfHeight}));

    // A second launch, with arguments that are not looked at, ends and brings the newest
    // shelf to the pointer of the running one; no shelf is added.
    move_pointer(640, 500);
    EXPECT_EQ(app.launch_again({"--something", "else"}), 0);
    EXPECT_TRUE(app.wait_for_frame("shelf-3", shelf_at(640, 500)));
    EXPECT_TRUE(app.wait_for_frame("shelf-2", shelf_at(900, 450), 0ms)) << "shelf-2 moved";
    EXPECT_EQ(app.windows().size(), 4u);

    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

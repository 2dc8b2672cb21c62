// Shelf windows of the real application: where they open and what they are called.
#include <gtest/gtest.h>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

constexpr int kShelfWidth = 340;
constexpr int kShelfHeight = 260;

Rect shelf_at(int px, int py) {
    return placed_at_pointer(px, py, kShelfWidth, kShelfHeight);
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

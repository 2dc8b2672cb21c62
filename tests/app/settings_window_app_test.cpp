// The settings window of the real application: opened from the tray, closed by its page.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vt::app_test

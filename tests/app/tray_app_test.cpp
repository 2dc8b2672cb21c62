// The real application beside an XEmbed tray host: its icon docks quietly and opens the menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

size_t viewable_windows(const AppProcess& app) {
    std::stringstream ids(
        run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}).output);
    size_t count = 0;
    for (std::string id; std::getline(ids, id);) {
        ++count;
    }
    return count;
}

TEST(AppTray, TheIconDocksInAnXEmbedTrayWithoutToolkitCriticals) {
    SKIP_WITHOUT_DISPLAY("trayer");
    TrayHost tray;
    ASSERT_TRUE(tray.wait_ready());
    AppProcess app;
    // A runtime folder of its own, to see what the program leaves there.
    const auto runtime = app.root() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    app.change_environment({{"XDG_RUNTIME_DIR", runtime.string()}});
    move_pointer(400, 300);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", placed_at_pointer(400, 300, 340, 260))) << app.log();
    std::vector<std::string> docked;
    ASSERT_TRUE(wait_until([&] {
        docked = docked_windows(app);
        return !docked.empty();
    })) << "the icon never docked in the tray\n"
        << app.log();

    // A click on the icon opens the status-bar menu.
    const size_t before = viewable_windows(app);
    run({"xdotool", "mousemove", "--window", docked.front(), "5", "5", "click", "1"});
    EXPECT_TRUE(wait_until([&] { return viewable_windows(app) > before; }, 5s)) << "no menu opened";
    run({"xdotool", "key", "Escape"});

    const auto icon_file = runtime / ("main-tray-" + std::to_string(app.pid()) + ".png");
    EXPECT_TRUE(std::filesystem::exists(icon_file));

    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
    EXPECT_THAT(app.log(), ::testing::Not(::testing::HasSubstr("CRITICAL"))) << app.log();
    // The icon's image file goes with the program.
    EXPECT_FALSE(std::filesystem::exists(icon_file));
}

}  // namespace
}  // namespace vt::app_test

// Starting the real application where the single-instance guard meets an unusual setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

TEST(AppStart, ASecondLaunchWithoutADisplayHandsOverQuietly) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    move_pointer(400, 300);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", placed_at_pointer(400, 300, 340, 260))) << app.log();

    // A terminal without DISPLAY: the guard comes before the toolkit, so this launch still
    // reaches the running instance.
    move_pointer(700, 500);
    CommandResult second = app.launch_again_with({{"DISPLAY", std::nullopt}});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, "");
    EXPECT_TRUE(app.wait_for_frame("shelf-0", placed_at_pointer(700, 500, 340, 260))) << app.log();
    EXPECT_EQ(app.windows().size(), 1u);

    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

TEST(AppStart, AnInstanceFolderThatCannotExistOnlyStopsTheHandOver) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    // The data folder lies below a regular file, and there is no runtime folder.
    const auto blocker = app.root() / "a-file";
    std::ofstream(blocker) << "not a folder";
    app.change_environment({{"XDG_DATA_HOME", (blocker / "data").string()}});
    app.start();

    // The status-bar icon as usual (its menu answers), and one line that says why later
    // launches are not handed over.
    app.choose_tray_item("show");
    EXPECT_TRUE(wait_until([&] { return app.window("shelf-0").has_value(); })) << app.log();
    EXPECT_TRUE(app.running()) << app.log();
    const std::string log = app.log();
    EXPECT_THAT(log, ::testing::HasSubstr("Later launches will not be handed over to this one: "
                                          "could not create "));
    EXPECT_EQ(log.find("error building"), std::string::npos) << log;
    // The stores say what is wrong with the folder, not that a file is damaged.
    EXPECT_THAT(log, ::testing::HasSubstr("The store settings.json cannot be opened, so the "
                                          "defaults are used: the folder " +
                                          (blocker / "data" / "com.vantorelk.app").string() +
                                          " cannot be used: Not a directory (os error 20)"));
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;

    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

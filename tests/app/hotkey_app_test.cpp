// The global hotkey of the real application, pressed through the X server.
#include <gtest/gtest.h>

#include <thread>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

Rect shelf_at(int px, int py) {
    return placed_at_pointer(px, py, 340, 260);
}

void press(const std::string& keys) {
    run({"xdotool", "key", keys});
}

// Undoes a key state of the shared display whatever the test's outcome.
struct KeyStateGuard {
    std::vector<std::string> undo;
    ~KeyStateGuard() { run(undo); }
};

TEST(AppHotkey, CtrlShiftDBringsTheNewestShelfToThePointerOncePerPress) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    move_pointer(500, 400);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", shelf_at(500, 400))) << app.log();
    if (app.log().find("shortcut taken") != std::string::npos) {
        GTEST_SKIP() << "another client of this display holds Ctrl+Shift+D";
    }

    move_pointer(300, 250);
    press("ctrl+shift+d");
    EXPECT_TRUE(app.wait_for_frame("shelf-0", shelf_at(300, 250))) << app.log();

    // With a second shelf the newest one comes; the first stays where it is.
    move_pointer(700, 300);
    app.choose_tray_item("new");
    ASSERT_TRUE(app.wait_for_frame("shelf-1", shelf_at(700, 300)));
    move_pointer(900, 500);
    press("ctrl+shift+d");
    EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(900, 500)));
    EXPECT_TRUE(app.wait_for_frame("shelf-0", shelf_at(300, 250), 0ms)) << "shelf-0 moved";

    {
        // NumLock is a modifier of its own on X11; the grab covers it.
        press("Num_Lock");
        KeyStateGuard numlock{{"xdotool", "key", "Num_Lock"}};
        move_pointer(400, 520);
        press("ctrl+shift+d");
        EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(400, 520)));
    }

    {
        // Held down, the keys auto-repeat (the server repeats fake keys too); only the
        // first press counts, so the shelf does not follow the pointer while they are held.
        move_pointer(600, 350);
        run({"xdotool", "keydown", "ctrl+shift+d"});
        KeyStateGuard held{{"xdotool", "keyup", "ctrl+shift+d"}};
        EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(600, 350)));
        move_pointer(1000, 200);
        // Longer than the repeat delay (660 ms) plus several repeats at 25 a second: a
        // negative check needs a fixed wait.
        std::this_thread::sleep_for(1200ms);
        EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(600, 350), 0ms))
            << "a repeated key press moved the shelf again";
    }
    // Released, the next press counts again.
    press("ctrl+shift+d");
    EXPECT_TRUE(app.wait_for_frame("shelf-1", shelf_at(1000, 200)));

    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

// The size and place of the real application's shelves under a window manager: resized by
// their edges, kept where they were moved when hidden.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

// A press at (x, y), ten moves on to (to_x, to_y) and the release there.
void press_and_drag(int x, int y, int to_x, int to_y) {
    std::vector<std::string> steps{
        "xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "sleep",
        "0.2",     "mousedown", "1"};
    constexpr int kMoves = 10;
    for (int move = 1; move <= kMoves; ++move) {
        for (std::string step :
             {std::string("mousemove"), std::to_string(x + (to_x - x) * move / kMoves),
              std::to_string(y + (to_y - y) * move / kMoves), std::string("sleep"),
              std::string("0.03")}) {
            steps.push_back(std::move(step));
        }
    }
    steps.insert(steps.end(), {"sleep", "0.2", "mouseup", "1"});
    run(steps);
}

TEST(AppShelfGeometry, EdgesResizeWithinTheMinimumAndAHiddenShelfKeepsWhereItWasMoved) {
    SKIP_WITHOUT_DISPLAY("openbox");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    AppProcess app;
    app.write_store("settings.json", {{"persistShelves", true}});
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(640, 400, shelf));

    // Each drag starts on the outermost pixels of the shelf's page; the window manager
    // resizes the frame from the side or corner pressed.
    struct Drag {
        const char* what;
        int from_x, from_y;  // relative to the shelf's frame before the drag
        int by_x, by_y;
        Rect expected;
    };
    const Rect start = shelf;  // 470, 360, 340 x 260
    const Drag drags[] = {
        {"bottom-right corner", start.width - 2, start.height - 2, 100, 60, {470, 360, 440, 320}},
        {"left edge", 1, 160, -50, 0, {420, 360, 490, 320}},
        {"top edge", 245, 1, 0, -40, {420, 320, 490, 360}},
        // Past the minimum of 220 x 150 the frame stops growing smaller.
        {"top-left corner, far in", 2, 2, 400, 300, {690, 530, 220, 150}},
        // No maximum: wider than any default size a shelf is given.
        {"left edge, far out", 1, 75, -500, 0, {190, 530, 720, 150}},
    };
    for (const auto& drag : drags) {
        auto before = app.window("shelf-0");
        ASSERT_TRUE(before) << drag.what;
        const int x = before->frame.x + drag.from_x;
        const int y = before->frame.y + drag.from_y;
        press_and_drag(x, y, x + drag.by_x, y + drag.by_y);
        EXPECT_TRUE(app.wait_for_frame("shelf-0", drag.expected, 5s)) << drag.what;
    }

    // A press inside the page is the page's: the shelf keeps its size.
    press_and_drag(190 + 110, 530 + 100, 190 + 160, 530 + 130);
    EXPECT_TRUE(app.wait_for_frame("shelf-0", {190, 530, 720, 150}, 0ms)) << "a press inside";

    // Moved by the window manager, then hidden with Escape: the store keeps where it was
    // moved to, and the size it was given.
    auto moved = app.window("shelf-0");
    ASSERT_TRUE(moved);
    run({"xdotool", "windowmove", "--sync", moved->id, "410", "176"});
    ASSERT_TRUE(app.wait_for_frame("shelf-0", {410, 176, 720, 150}));
    run({"xdotool", "mousemove", "--window", moved->id, "360", "100", "click", "1"});
    run({"xdotool", "windowfocus", "--sync", moved->id});
    run({"xdotool", "key", "Escape"});
    ASSERT_TRUE(wait_until([&] {
        auto hidden = app.window("shelf-0");
        return hidden && !hidden->viewable;
    })) << "Escape did not hide the shelf";
    app.choose_tray_item("quit");
    ASSERT_EQ(app.wait_exit(), 0) << app.log();
    auto saved = app.read_store("shelves.json");
    ASSERT_TRUE(saved && saved->contains("shelf-0")) << (saved ? saved->dump(2) : "no store");
    EXPECT_EQ((*saved)["shelf-0"]["pos"], Json({410, 176})) << saved->dump(2) << app.log();
    EXPECT_EQ((*saved)["shelf-0"]["size"], Json({720, 150})) << saved->dump(2);
}

}  // namespace
}  // namespace vt::app_test

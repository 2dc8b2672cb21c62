/*
 * Tests pixel rounding and two placement routines against a headless desktop. place_near_cursor
 * centres a window horizontally on the pointer, raises it by 40 logical pixels and clamps it into
 * a work area with a margin. apply_saved_shelf_geometry restores a saved size and position, fitted
 * into a monitor's work area. two_monitors builds a scale-2 main monitor and a scale-1 side
 * monitor. In each case table, the window's starting position decides which monitor's scale
 * applies to it. Fault injection shows that each failed query falls back to a default rather than
 * stopping the placement.
 */
#include "shelves/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "shelves/tests/shelves_fixture.h"

namespace vt::testing {
namespace {

// Rounds halves away from zero, saturates at the 32-bit limits and maps NaN to 0. The unsigned
// form also clamps negative input to 0.
TEST(PixelRounding, HalfAwayFromZeroWithSaturation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(to_signed_pixel(10.5), 11);
    EXPECT_EQ(to_signed_pixel(-10.5), -11);
    EXPECT_EQ(to_signed_pixel(10.49), 10);
    EXPECT_EQ(to_signed_pixel(1e12), 2147483647);
    EXPECT_EQ(to_signed_pixel(-1e12), -2147483647 - 1);
    EXPECT_EQ(to_signed_pixel(nan), 0);
    EXPECT_EQ(to_unsigned_pixel(0.5), 1u);
    EXPECT_EQ(to_unsigned_pixel(-3), 0u);
    EXPECT_EQ(to_unsigned_pixel(1e12), 4294967295u);
    EXPECT_EQ(to_unsigned_pixel(nan), 0u);
}

// A main monitor at scale 2 and a second one to its right at scale 1.
HeadlessDesktopOptions two_monitors() {
    HeadlessDesktopOptions options;
    // Work areas are main (0, 50) 2880x1750 and side (2880, 0) 1920x1040. The margin is 8 logical
    // pixels, which is 16 on main and 8 on side.
    options.monitors = {
        make_monitor("main", {0, 0}, {2880, 1800}, {0, 50}, {2880, 1750}, 2.0),
        make_monitor("side", {2880, 0}, {1920, 1080}, {2880, 0}, {1920, 1040}, 1.0),
    };
    return options;
}

class PlaceNearCursor : public ShelvesTest {
  protected:
    struct Case {
        const char* what;
        PhysicalPosition window_at;  // decides the window's scale
        PhysicalSize size;
        CursorPosition pointer;
        PhysicalPosition expected;
    };
    // Each case's window placed on its own, where the case expects it.
    void expect_placed(std::span<const Case> cases) {
        for (const Case& c : cases) {
            add_window("shelf-1", c.window_at, c.size);
            desktop().set_cursor(c.pointer);
            place_near_cursor(app(), "shelf-1");
            EXPECT_EQ(desktop().window("shelf-1")->outer_position, c.expected) << c.what;
            ASSERT_TRUE(desktop().destroy("shelf-1"));
        }
    }
};

TEST_F(PlaceNearCursor, CentredOverThePointerAndKeptInTheWorkArea) {
    build(two_monitors());
    // For "inside": x = 1000 - 680 / 2 = 660 and y = 500 - 40 * 2 = 420. In the corner cases the
    // top-left is clamped to 0 + 16 and 50 + 16, giving (16, 66). The last case clamps x = 3000 -
    // 170 up to 2880 + 8 = 2888 and y = -500 - 40 up to 0 + 8.
    const Case cases[] = {
        {"inside", {100, 100}, {680, 520}, {1000, 500}, {660, 420}},
        {"top-left corner", {100, 100}, {680, 520}, {5, 5}, {16, 66}},
        // Right edge: 2880 - 680 - 16; bottom edge: 50 + 1750 - 520 - 16.
        {"bottom-right corner", {100, 100}, {680, 520}, {2870, 1790}, {2184, 1264}},
        {"larger than the work area", {100, 100}, {4000, 2000}, {1000, 500}, {16, 66}},
        // The window is on the scale-2 monitor, the pointer on the scale-1 one: the
        // offset uses the window's scale (80), the margin the monitor's (8).
        {"other monitor, window scale", {100, 100}, {680, 520}, {3000, 500}, {2888, 420}},
        // The window is on the scale-1 monitor, the pointer on the scale-2 one.
        {"other monitor, monitor margin", {3000, 100}, {340, 260}, {2870, 500}, {2524, 460}},
        // Clamped into the work area of the window's monitor with its margin of 8.
        {"pointer on no monitor: the window's", {3000, 100}, {340, 260}, {-500, -500}, {2888, 8}},
    };
    expect_placed(cases);
}

TEST_F(PlaceNearCursor, StalePointerCentresInTheWorkAreaOfItsMonitor) {
    build(two_monitors());
    // A pointer flagged false is treated as stale, so the window is centred in the work area of
    // the pointer's monitor instead of on the pointer. The "fresh pointer" case keeps the usual
    // clamp to (16, 66).
    const Case cases[] = {
        // (2880 - 680) / 2 and 50 + (1750 - 520) / 2.
        {"main monitor", {100, 100}, {680, 520}, {5, 5, false}, {1100, 665}},
        // 2880 + (1920 - 340) / 2 and (1040 - 260) / 2, whichever monitor the window is on.
        {"side monitor", {100, 100}, {340, 260}, {4700, 1000, false}, {3670, 390}},
        {"larger than the work area", {100, 100}, {4000, 2000}, {1000, 500, false}, {16, 66}},
        {"pointer on no monitor: the window's",
         {3000, 100},
         {340, 260},
         {-500, -500, false},
         {3670, 390}},
        {"fresh pointer", {100, 100}, {680, 520}, {5, 5, true}, {16, 66}},
    };
    expect_placed(cases);
}

TEST_F(PlaceNearCursor, WithoutAnyMonitorThePositionIsNotClamped) {
    add_window("shelf-1", {-5000, -5000}, {341, 100});
    desktop().set_cursor({160, -3000});
    // Scale 1 with no monitors: y = -3000 - 40 = -3040, and neither coordinate is clamped.
    place_near_cursor(app(), "shelf-1");
    // 160 - 170.5 = -10.5 rounds away from zero.
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{-11, -3040}));

    // When both monitor queries fail, the position is also left unclamped: x = 181 - 170.5 = 10.5,
    // which rounds to 11, and y = 40 - 40 = 0.
    faults().fail_always(Fault::available_monitors, "no monitors");
    faults().fail_always(Fault::current_monitor, "no monitors");
    desktop().set_cursor({181, 40});
    ASSERT_TRUE(desktop().set_outer_position("shelf-1", {0, 0}));
    place_near_cursor(app(), "shelf-1");
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{11, 0}));
}

TEST_F(PlaceNearCursor, FailedQueriesFallBack) {
    build(two_monitors());
    add_window("shelf-1", {500, 500}, {100, 100});
    desktop().set_cursor({1000, 600});

    faults().fail_once(Fault::cursor_position, "no pointer");
    place_near_cursor(app(), "shelf-1");
    // When the pointer cannot be read, the window stays where it was.
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{500, 500}));

    // Unknown size at scale 2: centred as if 680 x 520.
    faults().fail_once(Fault::outer_size, "unknown");
    place_near_cursor(app(), "shelf-1");
    // 680 x 520 is the 340 x 260 default at scale 2: x = 1000 - 340 = 660 and y = 600 - 80 = 520.
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{660, 520}));

    // Unknown scale: 1.0 for the offset; the monitor's margin still applies.
    faults().fail_once(Fault::scale_factor, "unknown");
    place_near_cursor(app(), "shelf-1");
    // Scale 1 gives y = 600 - 40 = 560 and x = 1000 - 50 = 950. Both lie inside the main work
    // area, so its margin does not move them.
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{950, 560}));

    // A failed move is dropped.
    faults().fail_once(Fault::set_outer_position, "refused");
    // The pointer at (10, 10) would clamp the window to (16, 66), but the refused move leaves it
    // at (950, 560).
    desktop().set_cursor({10, 10});
    place_near_cursor(app(), "shelf-1");
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{950, 560}));
}

using SavedGeometry = ShelvesTest;

struct GeometryCase {
    const char* what;
    Json saved;
    PhysicalSize size;
    PhysicalPosition position;
};

TEST_F(SavedGeometry, FittedIntoTheWorkArea) {
    // One 1920x1080 monitor, work area 1920x1040 at (0, 40), scale 1.
    HeadlessDesktopOptions options;
    options.monitors = {make_monitor("main", {0, 0}, {1920, 1080}, {0, 40}, {1920, 1040}, 1)};
    build(options);
    // Scale 1 gives a minimum of 220x150, a default size of 340x260 and a margin of 8, so the
    // top-left limit is (8, 48). Too large a size is capped at 1920 - 16 by 1040 - 16. Past the
    // bottom-right, x = 1920 - 8 - 400 = 1512 and y = 40 + 1040 - 8 - 300 = 772. A missing or
    // non-number member falls back to its own default, each coordinate separately. Floats round
    // half away from zero.
    const GeometryCase cases[] = {
        {"as saved", {{"pos", {412, 96}}, {"size", {680, 520}}}, {680, 520}, {412, 96}},
        {"below the minimum", {{"pos", {100, 100}}, {"size", {100, 100}}}, {220, 150}, {100, 100}},
        {"larger than the work area",
         {{"pos", {0, 0}}, {"size", {5000, 5000}}},
         {1904, 1024},
         {8, 48}},
        {"no pos: top-left margin corner", {{"size", {680, 520}}}, {680, 520}, {8, 48}},
        {"nothing saved", Json::object(), {340, 260}, {8, 48}},
        {"not an object", Json("text"), {340, 260}, {8, 48}},
        {"non-number members", {{"pos", {"x", 300}}, {"size", {"w", true}}}, {340, 260}, {8, 300}},
        {"one element each", {{"pos", {500}}, {"size", {600}}}, {600, 260}, {500, 48}},
        {"empty arrays", {{"pos", Json::array()}, {"size", Json::array()}}, {340, 260}, {8, 48}},
        {"floats", {{"pos", {10.5, 99.5}}, {"size", {300.5, 200.4}}}, {301, 200}, {11, 100}},
        {"past the bottom-right",
         {{"pos", {1800, 1000}}, {"size", {400, 300}}},
         {400, 300},
         {1512, 772}},
    };
    for (const GeometryCase& c : cases) {
        // Starts each case from a 1x1 window at the origin on the scale-1 monitor.
        add_window("shelf-1", {0, 0}, {1, 1});
        apply_saved_shelf_geometry(app(), "shelf-1", c.saved);
        auto window = desktop().window("shelf-1");
        EXPECT_EQ(window->inner_size, c.size) << c.what;
        EXPECT_EQ(window->outer_position, c.position) << c.what;
        ASSERT_TRUE(desktop().destroy("shelf-1"));
    }
}

TEST_F(SavedGeometry, ScaleOfTheWindowAndOfTheMonitor) {
    build(two_monitors());
    // The window sits on the scale-2 monitor: minimum 440 x 300 and defaults 680 x 520;
    // the centre lies on the scale-1 monitor, whose margin of 8 applies.
    add_window("shelf-1", {100, 100}, {1, 1});
    // The size is raised to the scale-2 minimum of 440x300. The centre (3220, 160) lies on the
    // side monitor, and (3000, 10) already fits within its margin of 8, so the position is kept.
    apply_saved_shelf_geometry(app(), "shelf-1", {{"pos", {3000, 10}}, {"size", {100, 100}}});
    EXPECT_EQ(desktop().window("shelf-1")->inner_size, (PhysicalSize{440, 300}));
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{3000, 10}));

    ASSERT_TRUE(desktop().destroy("shelf-1"));
    add_window("shelf-1", {100, 100}, {1, 1});
    apply_saved_shelf_geometry(app(), "shelf-1", {{"pos", {100, 100}}});
    EXPECT_EQ(desktop().window("shelf-1")->inner_size, (PhysicalSize{680, 520}));
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{100, 100}));
}

TEST_F(SavedGeometry, ACentreOnAMonitorThatIsGoneUsesTheWindowsMonitor) {
    build(two_monitors());
    // Saved left of the main monitor, where no monitor is any more.
    add_window("shelf-1", {3000, 100}, {1, 1});
    // The rectangle is clamped into the side monitor, where the window sits: x rises to 2880 + 8 =
    // 2888, and y = 80 already fits.
    apply_saved_shelf_geometry(app(), "shelf-1", {{"pos", {-1200, 80}}, {"size", {340, 260}}});
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{2888, 80}));

    // The window itself is on no monitor either: the first monitor of the list.
    add_window("shelf-2", {-9000, -9000}, {1, 1});
    apply_saved_shelf_geometry(app(), "shelf-2", {{"pos", {-1200, 80}}, {"size", {340, 260}}});
    // The first monitor is main at scale 2, so x is clamped up to 0 + 16. y = 80 is already past
    // 50 + 16.
    EXPECT_EQ(desktop().window("shelf-2")->outer_position, (PhysicalPosition{16, 80}));
}

TEST_F(SavedGeometry, NarrowWorkAreaGivesTheAvailableWidth) {
    HeadlessDesktopOptions options;
    options.monitors = {make_monitor("narrow", {0, 0}, {200, 1000}, {0, 0}, {200, 1000}, 1)};
    build(options);
    add_window("shelf-1", {0, 0}, {1, 1});
    apply_saved_shelf_geometry(app(), "shelf-1", {{"pos", {50, 50}}, {"size", {600, 400}}});
    // The available width is 200 - 2 * 8 = 184, which is below the 220 minimum, so the available
    // width wins over the minimum.
    EXPECT_EQ(desktop().window("shelf-1")->inner_size, (PhysicalSize{184, 400}));
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{8, 50}));
}

TEST_F(SavedGeometry, WithoutAnyMonitorTheSavedValuesAreUsed) {
    HeadlessDesktopOptions options;
    options.monitors = {};
    build(options);
    add_window("shelf-1", {0, 0}, {50, 50});
    apply_saved_shelf_geometry(app(), "shelf-1", {{"pos", {-1200, 80}}, {"size", {0, 0}}});
    // With no monitors the saved position is kept as it is, and a zero size is raised to 1x1.
    EXPECT_EQ(desktop().window("shelf-1")->inner_size, (PhysicalSize{1, 1}));
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{-1200, 80}));
}

TEST_F(SavedGeometry, AFailedResizeStillMovesTheWindow) {
    add_window("shelf-1", {0, 0}, {50, 50});
    faults().fail_once(Fault::set_inner_size, "refused");
    apply_saved_shelf_geometry(app(), "shelf-1", {{"pos", {300, 200}}, {"size", {400, 300}}});
    // The refused resize leaves the window at 50x50, but the move still applies.
    EXPECT_EQ(desktop().window("shelf-1")->inner_size, (PhysicalSize{50, 50}));
    EXPECT_EQ(desktop().window("shelf-1")->outer_position, (PhysicalPosition{300, 200}));
}

}  // namespace
}  // namespace vt::testing

/*
 * Checks how shelf windows are numbered, built, shown and hit-tested on a headless desktop.
 * parse_shelf_number decides which labels count as shelves. create_shelf_window and open_new_shelf
 * build windows from the settings store and the page contract. show_shelf_at_cursor and the
 * second-launch path pick the highest-numbered shelf, and shelf_at_cursor_command finds the
 * visible shelf under the pointer. Each test runs on a fresh ShelvesTest application whose Faults
 * object makes a chosen platform call fail once, so error paths and their effect on the counter
 * and on backdrops can be observed.
 */
#include "shelves/shelf_windows.h"

#include <gtest/gtest.h>

#include "shelves/shelf_commands.h"
#include "shelves/tests/shelves_fixture.h"
#include "tests/support/page_protocol.h"

namespace vt::testing {
namespace {

// Only the text after "shelf-" is read, and leading zeros are plain decimal, so "shelf-007" gives
// 7. One leading plus is accepted. A minus, a blank, letters, a non-ASCII digit, an empty suffix
// or a value above 4294967295 (the uint32_t maximum) each give nullopt.
TEST(ParseShelfNumber, ReadsOnlyUnsignedDecimalSuffixes) {
    struct Case {
        const char* label;
        std::optional<uint32_t> number;
    };
    const Case cases[] = {
        {"shelf-0", 0u},
        {"shelf-7", 7u},
        {"shelf-007", 7u},
        {"shelf-+5", 5u},
        {"shelf-05", 5u},
        {"shelf-4294967295", 4294967295u},
        {"shelf-4294967296", std::nullopt},
        {"shelf-99999999999999999999999", std::nullopt},
        {"shelf-", std::nullopt},
        {"shelf-+", std::nullopt},
        {"shelf--", std::nullopt},
        {"shelf--1", std::nullopt},
        {"shelf-++1", std::nullopt},
        {"shelf-1a", std::nullopt},
        {"shelf- 1", std::nullopt},
        {"shelf-abc", std::nullopt},
        {"shelf-\xd9\xa3", std::nullopt},  // a non-ASCII digit
        {"settings", std::nullopt},
        {"shelf7", std::nullopt},
    };
    // The label is streamed into each failure so the failing row is named.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_shelf_number(c.label), c.number) << c.label;
    }
}

using ShelfWindows = ShelvesTest;

// With an empty settings store a shelf is built hidden, undecorated, transparent and on top, at
// 340x260 with a 220x150 minimum and no x position, so placing it is left to the caller. A single
// backdrop of radius 6 is installed.
TEST_F(ShelfWindows, NewShelfIsBuiltFromTheSettings) {
    ASSERT_TRUE(create_shelf_window(app(), "shelf-3"));
    auto window = desktop().window("shelf-3");
    ASSERT_TRUE(window);
    const WindowAttributes& built = window->attributes;
    EXPECT_EQ(built.url, "index.html");
    EXPECT_EQ(built.title, "Vantorelk");
    EXPECT_EQ(built.width, 340);
    EXPECT_EQ(built.height, 260);
    EXPECT_EQ(built.min_width, 220);
    EXPECT_EQ(built.min_height, 150);
    EXPECT_TRUE(built.resizable);
    EXPECT_FALSE(built.visible);
    EXPECT_FALSE(built.decorations);
    EXPECT_TRUE(built.transparent);
    EXPECT_TRUE(built.shadow);
    EXPECT_TRUE(built.always_on_top);
    EXPECT_TRUE(built.visible_on_all_workspaces);
    EXPECT_TRUE(built.skip_taskbar);
    EXPECT_FALSE(built.x.has_value());
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->backdrop_radii, std::vector<double>{6});
}

// Each row sets all five settings, then builds a new shelf. Numbers are clamped: width 100 rises
// to the 220 minimum, 1000 falls to 800, height 5000 to 700 and -1e300 to 150. Strings, null and
// arrays fall back to 340, 260 and radius 6. Only real booleans change the flags, so "false", 0, 1
// and "true" all leave them true. Fractions such as 400.5 and 2.5 are kept, and radius is not
// clamped (100 stays 100).
TEST_F(ShelfWindows, SettingsAreReadByTheirOwnRules) {
    struct Case {
        Json width, height, on_top, workspaces, radius;
        double expected_width, expected_height;
        bool expected_on_top, expected_workspaces;
        double expected_radius;
    };
    const Case cases[] = {
        {100, 100, false, false, 100, 220, 150, false, false, 100},
        {1000, 5000, true, true, 0, 800, 700, true, true, 0},
        {400.5, 300, "false", 0, "8", 400.5, 300, true, true, 6},
        {"400", "300", nullptr, Json::array(), nullptr, 340, 260, true, true, 6},
        {-5, -1e300, 1, "true", 2.5, 220, 150, true, true, 2.5},
    };
    // Each row needs a fresh label, because building on a label already in use fails.
    int n = 0;
    for (const Case& c : cases) {
        set_setting("shelfWidth", c.width);
        set_setting("shelfHeight", c.height);
        set_setting("alwaysOnTop", c.on_top);
        set_setting("allWorkspaces", c.workspaces);
        set_setting("radius", c.radius);
        const std::string label = "shelf-" + std::to_string(++n);
        ASSERT_TRUE(create_shelf_window(app(), label));
        auto window = desktop().window(label);
        EXPECT_EQ(window->attributes.width, c.expected_width) << label;
        EXPECT_EQ(window->attributes.height, c.expected_height) << label;
        EXPECT_EQ(window->attributes.always_on_top, c.expected_on_top) << label;
        EXPECT_EQ(window->attributes.visible_on_all_workspaces, c.expected_workspaces) << label;
        EXPECT_EQ(window->backdrop_radii, std::vector<double>{c.expected_radius}) << label;
    }
}

// The page contract (web/protocol.json) states the defaults and the ranges a new shelf is
// built by: without the settings, below and above each clamped range.
TEST_F(ShelfWindows, NewShelfTakesTheContractsDefaultsAndRanges) {
    const Json& width = protocol_setting("shelfWidth");
    const Json& height = protocol_setting("shelfHeight");
    // Unless both sizes are marked clamped in the contract, its min and max would not bound the
    // build, and the loop below would test nothing.
    ASSERT_TRUE(width.value("clamped", false) && height.value("clamped", false));
    ASSERT_TRUE(create_shelf_window(app(), "shelf-1"));
    // window() answers a copy of the window's state: keep it, not a reference into it.
    const WindowAttributes built = desktop().window("shelf-1")->attributes;
    EXPECT_EQ(built.width, width.at("default").get<double>());
    EXPECT_EQ(built.height, height.at("default").get<double>());
    EXPECT_EQ(built.min_width, width.at("min").get<double>());
    EXPECT_EQ(built.min_height, height.at("min").get<double>());
    EXPECT_EQ(built.always_on_top, protocol_setting("alwaysOnTop").at("default").get<bool>());
    EXPECT_EQ(built.visible_on_all_workspaces,
              protocol_setting("allWorkspaces").at("default").get<bool>());
    EXPECT_EQ(desktop().window("shelf-1")->backdrop_radii,
              std::vector<double>{protocol_setting("radius").at("default").get<double>()});
    // n starts at 1 because shelf-1 is taken. -1 lies below each range and 1e6 above it, so the
    // built size must equal the contract's min, then its max.
    int n = 1;
    for (const char* bound : {"min", "max"}) {
        const double beyond = std::string(bound) == "min" ? -1 : 1e6;
        set_setting("shelfWidth", beyond);
        set_setting("shelfHeight", beyond);
        const std::string label = "shelf-" + std::to_string(++n);
        ASSERT_TRUE(create_shelf_window(app(), label));
        EXPECT_EQ(desktop().window(label)->attributes.width, width.at(bound).get<double>());
        EXPECT_EQ(desktop().window(label)->attributes.height, height.at(bound).get<double>());
    }
}

// A failed create returns the platform's error text unchanged. A second create on the taken label
// shelf-2 fails, yet shelf-2 keeps one backdrop, so the failed build installs none.
TEST_F(ShelfWindows, BuildErrorIsReturnedAndNoBackdropIsInstalled) {
    faults().fail_once(Fault::create_window, "no display", "shelf-1");
    EXPECT_EQ(create_shelf_window(app(), "shelf-1").error().text, "no display");
    ASSERT_TRUE(create_shelf_window(app(), "shelf-2"));
    EXPECT_FALSE(create_shelf_window(app(), "shelf-2"));  // the label is taken
    EXPECT_EQ(desktop().window("shelf-2")->backdrop_radii.size(), 1u);
}

// The counter advances even when the build fails, so shelf-2 is never made and the next call gets
// shelf-3. A shelf opened this way is shown and placed by the pointer: x = 960 - 340/2 = 790, y =
// 540 - 40 = 500.
TEST_F(ShelfWindows, NumbersAreGivenOutOnceEvenWhenABuildFails) {
    EXPECT_EQ(open_new_shelf(app()), "shelf-1");
    faults().fail_once(Fault::create_window, "no display");
    EXPECT_EQ(open_new_shelf(app()), std::nullopt);
    EXPECT_EQ(open_new_shelf(app()), "shelf-3");
    EXPECT_FALSE(desktop().has_window("shelf-2"));
    auto shown = desktop().window("shelf-3");
    EXPECT_TRUE(shown->visible);
    // Centred on the pointer (960, 540), top edge 40 above it.
    EXPECT_EQ(shown->outer_position, (PhysicalPosition{960 - 170, 500}));
}

// next_shelf_index wraps after handing out 4294967295, so it reads 0 and the next shelf is
// shelf-0.
TEST_F(ShelfWindows, CounterWrapsAtTheTopOfItsRange) {
    state().next_shelf_index = 4294967295u;
    EXPECT_EQ(open_new_shelf(app()), "shelf-4294967295");
    EXPECT_EQ(state().next_shelf_index.load(), 0u);
    EXPECT_EQ(open_new_shelf(app()), "shelf-0");
}

// While phase_active is set, opening, showing, the summon command and a second launch each do
// nothing. The counter stays at its starting 1, the hidden shelf-4 stays hidden and no window is
// added.
TEST_F(ShelfWindows, NothingOpensOrMovesDuringALifecyclePhase) {
    add_window("shelf-4", {10, 10}, {340, 260}, false);
    start_phase();
    EXPECT_EQ(open_new_shelf(app()), std::nullopt);
    EXPECT_EQ(show_shelf_at_cursor(app()), std::nullopt);
    EXPECT_EQ(summon_shelf_command(app(), Json::object()), Json(nullptr));
    on_second_instance(app(), {"--anything"}, "/");
    EXPECT_EQ(state().next_shelf_index.load(), 1u);
    EXPECT_FALSE(desktop().window("shelf-4")->visible);
    EXPECT_EQ(desktop().window_labels(), std::vector<std::string>{"shelf-4"});
}

// make_unusable leaves the lifecycle lock unobtainable, and both entry points then behave as in an
// active phase and return nullopt.
TEST_F(ShelfWindows, UnusableLifecycleLockCountsAsBusy) {
    make_unusable(state().lifecycle);
    EXPECT_EQ(open_new_shelf(app()), std::nullopt);
    EXPECT_EQ(show_shelf_at_cursor(app()), std::nullopt);
}

// Only labels that parse_shelf_number accepts are candidates, so "shelf-+5" counts as 5 while
// "shelf-abc" and "settings" are skipped. The highest number, 10, wins although it is hidden. It
// is shown, focused and moved to (1000 - 170, 600 - 40) = (830, 560); the other shelves stay put.
TEST_F(ShelfWindows, ShowChoosesTheHighestNumberHiddenOnesIncluded) {
    add_window("shelf-10", {0, 0}, {340, 260}, false);
    add_window("shelf-2", {0, 0}, {340, 260});
    add_window("shelf-+5", {0, 0}, {340, 260});
    add_window("shelf-abc", {0, 0}, {340, 260});
    add_window("settings", {0, 0}, {340, 260});
    desktop().set_cursor({1000, 600});
    EXPECT_EQ(show_shelf_at_cursor(app()), "shelf-10");
    auto chosen = desktop().window("shelf-10");
    EXPECT_TRUE(chosen->visible);
    EXPECT_TRUE(chosen->focused);
    EXPECT_EQ(chosen->outer_position, (PhysicalPosition{830, 560}));
    EXPECT_EQ(desktop().window("shelf-2")->outer_position, (PhysicalPosition{0, 0}));
}

// When no open window is a shelf, showing falls back to opening a new one, here shelf-1.
TEST_F(ShelfWindows, ShowOpensANewShelfWhenThereIsNone) {
    add_window("settings", {0, 0}, {420, 640});
    EXPECT_EQ(show_shelf_at_cursor(app()), "shelf-1");
    EXPECT_TRUE(desktop().window("shelf-1")->visible);
}

// Failures to show or to focus are dropped, and the chosen label is still returned.
TEST_F(ShelfWindows, ShowIgnoresShowAndFocusFailures) {
    add_window("shelf-1", {0, 0}, {340, 260}, false);
    faults().fail_once(Fault::show, "refused");
    faults().fail_once(Fault::set_focus, "refused");
    EXPECT_EQ(show_shelf_at_cursor(app()), "shelf-1");
}

// A second launch, whatever its arguments and folder, shows the highest-numbered shelf, shelf-3,
// and leaves shelf-0 hidden.
TEST_F(ShelfWindows, SecondLaunchShowsTheNewestShelf) {
    add_window("shelf-0", {0, 0}, {340, 260}, false);
    add_window("shelf-3", {0, 0}, {340, 260}, false);
    on_second_instance(app(), {"a", "b"}, "/nowhere");
    EXPECT_TRUE(desktop().window("shelf-3")->visible);
    EXPECT_FALSE(desktop().window("shelf-0")->visible);
}

// Only the exact label "shelf-0" counts. "shelf-00" parses to 0 but is still not returned.
TEST_F(ShelfWindows, FirstShelfWindowIsShelfZeroOnly) {
    EXPECT_EQ(first_shelf_window(app()), std::nullopt);
    add_window("shelf-00", {0, 0}, {340, 260});
    EXPECT_EQ(first_shelf_window(app()), std::nullopt);
    add_window("shelf-0", {0, 0}, {340, 260});
    EXPECT_EQ(first_shelf_window(app()), "shelf-0");
}

using ShelfAtCursor = ShelvesTest;

// A visible shelf covers [x, x + width) by [y, y + height), here x in [100, 400) and y in [200,
// 300). A hit answers its label and a miss answers JSON null.
TEST_F(ShelfAtCursor, HitTestIsHalfOpen) {
    add_window("shelf-1", {100, 200}, {300, 100});
    struct Case {
        CursorPosition pointer;
        Json expected;
    };
    const Case cases[] = {
        {{100, 200}, "shelf-1"},                             // left and top edges are inside
        {{399.5, 299.5}, "shelf-1"}, {{400, 250}, nullptr},  // x + width is outside
        {{250, 300}, nullptr},                               // y + height is outside
        {{99.9, 250}, nullptr},      {{250, 199.99}, nullptr},
    };
    for (const Case& c : cases) {
        desktop().set_cursor(c.pointer);
        EXPECT_EQ(shelf_at_cursor_command(app(), Json::object()), c.expected)
            << c.pointer.x << "," << c.pointer.y;
    }
}

// Only visible shelf windows are hit-tested. The larger settings window and the hidden shelf-1
// under the pointer give null until a visible shelf-2 is added.
TEST_F(ShelfAtCursor, HiddenShelvesAndOtherWindowsAreNotAnswers) {
    add_window("settings", {0, 0}, {1000, 1000});
    add_window("shelf-1", {0, 0}, {500, 500}, false);
    desktop().set_cursor({10, 10});
    EXPECT_EQ(shelf_at_cursor_command(app(), Json::object()), Json(nullptr));
    add_window("shelf-2", {0, 0}, {500, 500});
    EXPECT_EQ(shelf_at_cursor_command(app(), Json::object()), Json("shelf-2"));
}

// With no windows the search reports that none is available. A failure reading the pointer passes
// its text through bare. A failure on shelf-1 is prefixed with what was being read and the
// window's label.
TEST_F(ShelfAtCursor, FailuresEndTheSearch) {
    EXPECT_EQ(shelf_at_cursor(app()).error().text, "no shelf window is available");
    add_window("shelf-1", {0, 0}, {500, 500});
    add_window("shelf-2", {0, 0}, {500, 500});
    desktop().set_cursor({10, 10});
    struct Case {
        Fault operation;
        const char* target;
        const char* message;
    };
    const Case cases[] = {
        {Fault::cursor_position, "", "no pointer"},
        {Fault::is_visible, "shelf-1", "could not inspect visibility for shelf-1: no pointer"},
        {Fault::outer_position, "shelf-1", "could not inspect position for shelf-1: no pointer"},
        {Fault::outer_size, "shelf-1", "could not inspect size for shelf-1: no pointer"},
    };
    for (const Case& c : cases) {
        faults().fail_once(c.operation, "no pointer", c.target);
        EXPECT_EQ(shelf_at_cursor_command(app(), Json::object()).error().text, c.message);
        faults().clear_all();
    }
    // A failure on a later window is not reached once an earlier one matched, and a
    // failure on the first ends the command although the second would match.
    faults().fail_once(Fault::outer_size, "gone", "shelf-2");
    EXPECT_EQ(shelf_at_cursor_command(app(), Json::object()), Json("shelf-1"));
    faults().clear_all();
    // Moving shelf-2 to (550, 550) makes it the only match for (600, 600), yet the size failure on
    // shelf-1 is met first and decides the result.
    desktop().set_cursor({600, 600});
    ASSERT_TRUE(desktop().set_outer_position("shelf-2", {550, 550}));
    faults().fail_once(Fault::outer_size, "gone", "shelf-1");
    EXPECT_EQ(shelf_at_cursor_command(app(), Json::object()).error().text,
              "could not inspect size for shelf-1: gone");
}

}  // namespace
}  // namespace vt::testing

// What the real application's windows show: a closed menu leaves nothing behind, the first
// frame is the theme's colour, corners are never black, and the edges stay put while a
// settled shelf is drawn afresh.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/app/app_harness.h"
#include "tests/app/column_watch.h"
#include "tests/support/case_names.h"

namespace vt::app_test {
namespace {

struct PaintCase {
    const char* name;
    const char* background;  // the page's "background" setting
};

void PrintTo(const PaintCase& c, std::ostream* os) {
    *os << c.name;
}

class AppPainting : public ::testing::TestWithParam<PaintCase> {};

// A translucent page drawn over what it drew before keeps the old pixels: the menu a
// user closed stays on the shelf. After the menu closes the shelf is exactly as before.
void expect_a_closed_menu_leaves_the_shelf_as_it_was(const PaintCase& paint,
                                                     const std::string& picture) {
    AppProcess app;
    app.write_store("settings.json", {{"background", paint.background}});
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(700, 300, shelf));
    // The page's own fade-ins are over, and the pointer rests outside the shelf.
    move_pointer(1200, 760);
    std::this_thread::sleep_for(1500ms);
    // Once it has settled: two captures a little apart are the same.
    std::string before = pixels_of(shelf);
    wait_until(
        [&] {
            std::this_thread::sleep_for(300ms);
            std::string again = pixels_of(shelf);
            bool settled = again == before;
            before = std::move(again);
            return settled;
        },
        5s);

    move_pointer(shelf.x + 170, shelf.y + 60);
    run({"xdotool", "click", "3"});
    EXPECT_TRUE(wait_until([&] { return differing_pixels(before, pixels_of(shelf)) > 2000; }, 5s))
        << "no menu appeared";
    screenshot("menu-open-" + picture);
    run({"xdotool", "key", "Escape"});
    move_pointer(1200, 760);
    size_t left = 0;
    wait_until(
        [&] {
            left = differing_pixels(before, pixels_of(shelf));
            return left == 0;
        },
        // The shelf is drawn afresh a moment after its page settles; a loaded machine can
        // take seconds to get there.
        15s);
    screenshot("menu-closed-" + picture);
    EXPECT_EQ(left, 0u) << "pixels still differ after the menu closed";
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

TEST_P(AppPainting, AClosedMenuLeavesTheShelfAsItWas) {
    SKIP_WITHOUT_DISPLAY();
    expect_a_closed_menu_leaves_the_shelf_as_it_was(GetParam(), GetParam().name);
}

// A compositing manager blends the transparent window with what is behind it: the page's
// translucent pixels must not keep what was drawn under them before.
TEST_P(AppPainting, AClosedMenuLeavesTheShelfAsItWasUnderACompositor) {
    SKIP_WITHOUT_DISPLAY("xcompmgr");
    HelperProcess compositor({"xcompmgr"}, "");
    std::this_thread::sleep_for(500ms);
    expect_a_closed_menu_leaves_the_shelf_as_it_was(GetParam(),
                                                    std::string("composited-") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, AppPainting,
                         ::testing::Values(PaintCase{"glass", "glass"},
                                           PaintCase{"solid", "solid"}),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

// Without a compositing manager (the tests' bare X server) nothing can show through: the
// corners the page leaves transparent are drawn dark like the theme, never black.
TEST(AppPainting, CornersAreTheDarkThemeNotBlackWithoutACompositor) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(640, 300, shelf));
    std::this_thread::sleep_for(500ms);
    // The outermost pixel of each corner lies outside the page's rounded outline.
    for (auto [x, y] : {std::pair{shelf.x, shelf.y}, std::pair{shelf.x + shelf.width - 1, shelf.y},
                        std::pair{shelf.x, shelf.y + shelf.height - 1},
                        std::pair{shelf.x + shelf.width - 1, shelf.y + shelf.height - 1}}) {
        std::string corner = pixels_of({x, y, 1, 1});
        ASSERT_EQ(corner.size(), 3u);
        // The theme's dark background, not the black of an unpainted transparent window.
        for (char channel : corner) {
            EXPECT_GE(static_cast<uint8_t>(channel), 0x18) << "corner at " << x << "," << y;
            EXPECT_LE(static_cast<uint8_t>(channel), 0x40) << "corner at " << x << "," << y;
        }
    }
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// Under a compositing manager the desktop shows through outside the shelf's rounded
// outline, untouched: no shadow or frame of the page darkens the corners there.
TEST(AppPainting, OnlyTheDesktopShowsOutsideTheRoundedCornersUnderACompositor) {
    SKIP_WITHOUT_DISPLAY("xcompmgr");
    HelperProcess compositor({"xcompmgr"}, "");
    std::this_thread::sleep_for(500ms);
    constexpr int kRadius = 12;
    AppProcess app;
    app.write_store("settings.json", {{"radius", kRadius}});
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(640, 300, shelf));
    move_pointer(1200, 760);
    std::this_thread::sleep_for(1500ms);
    // The desktop just beside the shelf, level with its top corners.
    const std::string desktop = pixels_of({shelf.x - 4, shelf.y + 2, 1, 1});
    ASSERT_EQ(desktop.size(), 3u);
    // The pixels of each corner that lie wholly outside the circle of the outline.
    std::vector<std::pair<int, int>> outside;
    for (int dy = 0; dy < kRadius; ++dy) {
        for (int dx = 0; dx < kRadius; ++dx) {
            int nearest_x = kRadius - dx - 1;
            int nearest_y = kRadius - dy - 1;
            if (nearest_x * nearest_x + nearest_y * nearest_y > kRadius * kRadius) {
                outside.emplace_back(dx, dy);
            }
        }
    }
    ASSERT_FALSE(outside.empty());
    const std::string corners = pixels_of(shelf);
    ASSERT_EQ(corners.size(), static_cast<size_t>(shelf.width * shelf.height * 3));
    int darkest_difference = 0;
    std::string where;
    for (auto [dx, dy] : outside) {
        for (auto [x, y] : {std::pair{dx, dy}, std::pair{shelf.width - 1 - dx, dy},
                            std::pair{dx, shelf.height - 1 - dy},
                            std::pair{shelf.width - 1 - dx, shelf.height - 1 - dy}}) {
            size_t at = static_cast<size_t>(y * shelf.width + x) * 3;
            for (size_t channel = 0; channel < 3; ++channel) {
                int difference = std::abs(static_cast<uint8_t>(corners[at + channel]) -
                                          static_cast<uint8_t>(desktop[channel]));
                if (difference > darkest_difference) {
                    darkest_difference = difference;
                    where = fmt::format("{},{} of the shelf", x, y);
                }
            }
        }
    }
    screenshot("rounded-corners-composited");
    EXPECT_LE(darkest_difference, 1) << "the corner differs from the desktop at " << where;
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// A settled shelf is drawn afresh from clean buffers after a drop and after a menu closes;
// none of it may show at its edges: the straight part of its right edge keeps its colour
// all along. (Its rounded corners are left out: a compositing manager blends their partly
// transparent pixels, which the page's redraws darken until the fresh drawing mends them;
// the closed-menu tests see to that.)
void expect_the_right_edge_to_keep_its_colour(const std::string& picture) {
    AppProcess app;
    app.write_store("settings.json", {{"persistShelves", true}});
    const auto file = app.root() / "dropped.txt";
    std::ofstream(file) << "dropped\n";
    HelperProcess source({VT_DRAG_SOURCE_PATH, "60", "100", file.string()}, "");
    std::optional<Rect> from;
    ASSERT_TRUE(wait_until([&] { return (from = drag_source_frame()).has_value(); }, 10s));
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(700, 300, shelf));
    move_pointer(1200, 760);
    std::this_thread::sleep_for(1500ms);

    constexpr int kLargestRadius = 16;
    ColumnWatch edge(shelf.x + shelf.width - 1, shelf.y + kLargestRadius,
                     shelf.height - 2 * kLargestRadius);
    drag_pointer({from->x + from->width / 2, from->y + from->height / 2},
                 {shelf.x + shelf.width / 2, shelf.y + shelf.height / 2});
    move_pointer(1200, 760);
    EXPECT_TRUE(wait_until(
        [&] { return !item_rows(app.read_store("shelves.json"), "shelf-0").empty(); }, 5s))
        << "the drop did not land";
    std::this_thread::sleep_for(1500ms);
    move_pointer(shelf.x + 170, shelf.y + 60);
    run({"xdotool", "click", "3"});
    std::this_thread::sleep_for(1s);
    screenshot("edge-menu-open-" + picture);
    run({"xdotool", "key", "Escape"});
    move_pointer(1200, 760);
    std::this_thread::sleep_for(1500ms);
    const ColumnWatch::Seen seen = edge.stop();
    EXPECT_GT(seen.samples, 100u);
    EXPECT_EQ(seen.differing, 0u) << seen.differing << " of " << seen.samples
                                  << " samples of the right edge differ, the first "
                                  << seen.first_difference;
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

TEST(AppPainting, TheRightEdgeKeepsItsColourThroughADropAndAMenu) {
    SKIP_WITHOUT_DISPLAY();
    expect_the_right_edge_to_keep_its_colour("bare");
}

TEST(AppPainting, TheRightEdgeKeepsItsColourThroughADropAndAMenuUnderACompositor) {
    SKIP_WITHOUT_DISPLAY("xcompmgr");
    HelperProcess compositor({"xcompmgr"}, "");
    std::this_thread::sleep_for(500ms);
    expect_the_right_edge_to_keep_its_colour("composited");
}

// The sum of the three channels of one pixel on screen.
int brightness_at(int x, int y) {
    std::string pixel = pixels_of({x, y, 1, 1});
    int sum = 0;
    for (char channel : pixel) {
        sum += static_cast<uint8_t>(channel);
    }
    return pixel.size() == 3 ? sum : -1;
}

// Glass switched on in the settings shows at once on every open shelf, not only on one
// and not only after it is moved.
TEST(AppPainting, GlassSwitchedOnShowsAtOnceOnEveryShelfUnderACompositor) {
    SKIP_WITHOUT_DISPLAY("xcompmgr");
    HelperProcess compositor({"xcompmgr"}, "");
    // A white window under a spot of each shelf's empty body, away from its hint: glass
    // lets it show through.
    const Rect first = placed_at_pointer(200, 300, 340, 260);
    const Rect second = placed_at_pointer(1080, 300, 340, 260);
    const std::vector<std::pair<int, int>> spots{{first.x + 30, first.y + 230},
                                                 {second.x + 30, second.y + 230}};
    std::vector<std::unique_ptr<HelperProcess>> white_windows;
    for (auto [x, y] : spots) {
        white_windows.push_back(std::make_unique<HelperProcess>(
            std::vector<std::string>{VT_DRAG_SOURCE_PATH, std::to_string(x - 20),
                                     std::to_string(y - 20), "/nonexistent"},
            ""));
    }
    ASSERT_TRUE(wait_until([] {
        auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "vt drag source"}).output;
        return std::count(ids.begin(), ids.end(), '\n') >= 2;
    }));
    std::this_thread::sleep_for(500ms);
    AppProcess app;
    app.write_store("settings.json", {{"background", "solid"}});
    move_pointer(200, 300);
    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", first)) << app.log();
    move_pointer(1080, 300);
    app.choose_tray_item("new");
    ASSERT_TRUE(app.wait_for_frame("shelf-1", second)) << app.log();
    ASSERT_TRUE(wait_painted(first));
    ASSERT_TRUE(wait_painted(second));
    move_pointer(640, 780);
    std::this_thread::sleep_for(1s);
    std::vector<int> solid;
    for (auto [x, y] : spots) {
        solid.push_back(brightness_at(x, y));
    }

    // The Background row's "Glass" button of the centred settings window.
    app.choose_tray_item("settings");
    const Rect settings{(1280 - 420) / 2, (800 - 640) / 2, 420, 640};
    ASSERT_TRUE(app.wait_for_frame("settings", settings)) << app.log();
    ASSERT_TRUE(wait_painted(settings));
    std::this_thread::sleep_for(500ms);
    auto settings_window = app.window("settings");
    ASSERT_TRUE(settings_window);
    auto changed = [&](size_t index) {
        auto [x, y] = spots[index];
        return std::abs(brightness_at(x, y) - solid[index]) > 24;
    };
    // A click the page takes before it listens is lost: one more, which the page ignores
    // once glass is selected.
    for (int click = 0; click < 2 && !changed(0) && !changed(1); ++click) {
        run({"xdotool", "mousemove", "--window", settings_window->id, "297", "145", "sleep", "0.3",
             "click", "1"});
        move_pointer(640, 780);
        wait_until([&] { return changed(0) || changed(1); }, 3s);
    }
    for (size_t index = 0; index < spots.size(); ++index) {
        auto [x, y] = spots[index];
        int glass = -1;
        EXPECT_TRUE(wait_until(
            [&] {
                glass = brightness_at(x, y);
                return std::abs(glass - solid[index]) > 24;
            },
            5s))
            << "shelf-" << index << " still looks solid: " << solid[index] << " then " << glass;
    }
    screenshot("glass-on-every-shelf");
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

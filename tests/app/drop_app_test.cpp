// Files dragged from another application's window onto a shelf of the real application:
// the page gets their paths from the native drop and shows them as tiles.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

// A press in the middle of the source window, dragged to the target and released there.
void drag(const Rect& from, int to_x, int to_y) {
    drag_pointer({from.x + from.width / 2, from.y + from.height / 2}, {to_x, to_y});
}

// A drag the way a quick hand makes one: a press in the source, twelve moves 20 ms apart
// straight to the target, the release there.
void drag_at_once(const Rect& from, int to_x, int to_y) {
    const int x = from.x + from.width / 2;
    const int y = from.y + from.height / 2;
    std::vector<std::string> steps{"xdotool",         "mousemove", "--sync", std::to_string(x),
                                   std::to_string(y), "mousedown", "1"};
    constexpr int kMoves = 12;
    for (int move = 1; move <= kMoves; ++move) {
        for (std::string step :
             {std::string("mousemove"), std::to_string(x + (to_x - x) * move / kMoves),
              std::to_string(y + (to_y - y) * move / kMoves), std::string("sleep"),
              std::string("0.02")}) {
            steps.push_back(std::move(step));
        }
    }
    steps.insert(steps.end(), {"mouseup", "1"});
    run(steps);
}

// How many shelves of the application are mapped now.
size_t mapped_shelves(const AppProcess& app) {
    auto ids = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid()),
                    "--name", "^Vantorelk$"})
                   .output;
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), '\n'));
}

// Each shelf under a window manager without a compositor takes a drag made as it appears:
// the first one of a fresh start and every one opened with "New Shelf" after it.
// (The window manager frames a shelf while its first position is still on its way: the
// toolkit must not keep the frame's unplaced corner as the shelf's place.)
TEST(AppDrops, EveryNewShelfTakesADragMadeTheMomentItAppears) {
    SKIP_WITHOUT_DISPLAY("openbox");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    AppProcess app;
    auto file = app.root() / "dropped.txt";
    std::ofstream(file) << "dropped\n";
    // The smallest shelf: the lookups of a drop have the least room.
    app.write_store("settings.json",
                    {{"persistShelves", true}, {"shelfWidth", 220}, {"shelfHeight", 150}});
    HelperProcess source({VT_DRAG_SOURCE_PATH, "60", "100", file.string()}, "");
    std::optional<Rect> from;
    ASSERT_TRUE(wait_until([&] { return (from = drag_source_frame()).has_value(); }, 10s));

    const int pointer_x = 700;
    const int pointer_y = 300;
    move_pointer(pointer_x, pointer_y);
    const Rect shelf = placed_at_pointer(pointer_x, pointer_y, 220, 150);
    auto took_the_drop = [&](const std::string& label) {
        return wait_until([&] { return !item_rows(app.read_store("shelves.json"), label).empty(); },
                          2s);
    };
    constexpr size_t kShelves = 20;
    std::vector<std::string> lost;
    app.start();
    for (size_t opened = 0; opened < kShelves; ++opened) {
        const std::string label = fmt::format("shelf-{}", opened);
        if (opened > 0) {
            app.choose_tray_item("new");
        }
        ASSERT_TRUE(wait_until([&] { return mapped_shelves(app) > opened; })) << app.log();
        // Every new shelf opens over the last one, at the pointer. A page still loading
        // may refuse the first drags; a shelf that still refuses seconds later refuses
        // every drag until it is moved.
        bool taken = false;
        for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
            drag_at_once(*from, shelf.x + shelf.width / 2, shelf.y + shelf.height / 2);
            taken = took_the_drop(label);
        }
        if (!taken) {
            lost.push_back(label);
        }
        move_pointer(pointer_x, pointer_y);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kShelves << " shelves refused the drop: "
                              << fmt::format("{}", fmt::join(lost, ", "));
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

TEST(AppDrops, FilesDraggedFromAnotherWindowBecomeTilesWithTheirNames) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    auto files = app.root() / "dragged files";
    std::filesystem::create_directories(files);
    const std::vector<std::filesystem::path> paths = {files / "a note.txt", files / "plan.md",
                                                      files / "data.csv"};
    for (const auto& path : paths) {
        std::ofstream(path) << "content of " << path.filename().string() << "\n";
    }
    app.write_store("settings.json", {{"persistShelves", true}});

    move_pointer(700, 300);
    app.start();
    const Rect shelf = placed_at_pointer(700, 300, 340, 260);
    ASSERT_TRUE(app.wait_for_frame("shelf-0", shelf)) << app.log();
    ASSERT_TRUE(wait_painted(shelf)) << "shelf-0 shows no page";

    std::vector<std::string> source_args{VT_DRAG_SOURCE_PATH, "60", "100"};
    for (const auto& path : paths) {
        source_args.push_back(path.string());
    }
    HelperProcess source(source_args, "");
    std::optional<Rect> from;
    ASSERT_TRUE(wait_until([&] { return (from = drag_source_frame()).has_value(); }, 10s))
        << "the drag source window never appeared";

    std::vector<std::string> expected;
    for (const auto& path : paths) {
        expected.push_back(path.filename().string() + " | file | " + path.string());
    }
    // One drag: a drop is held for a page still setting up its listeners, never lost.
    auto saved = [&] { return item_rows(app.read_store("shelves.json"), "shelf-0"); };
    drag(*from, shelf.x + shelf.width / 2, shelf.y + shelf.height / 2);
    wait_until([&] { return saved().size() >= paths.size(); }, 5s);
    EXPECT_EQ(saved(), expected) << app.log();

    // The pointer off the shelf, so no hover look or tooltip is in the picture.
    move_pointer(1200, 760);
    std::this_thread::sleep_for(1s);  // icons arrive after the tiles
    EXPECT_TRUE(wait_painted(shelf));
    screenshot("shelf-with-dropped-tiles");

    app.terminate();
    ASSERT_EQ(app.wait_exit(), 0) << app.log();
    auto store = app.read_store("shelves.json");
    EXPECT_EQ(item_rows(store, "shelf-0"), expected) << store.value_or(Json()).dump(2);
}

// A drop of a thousand files onto one shelf: every file becomes an item, and another shelf
// (its page in the same web process) answers a click on its Actions button while the first
// is still adding them.
TEST(AppDrops, AThousandDroppedFilesAreAllKeptAndAnotherShelfAnswersMeanwhile) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    auto files = app.root() / "photos";
    std::filesystem::create_directories(files);
    constexpr int kFiles = 1000;
    std::vector<std::string> source_args{VT_DRAG_SOURCE_PATH, "40", "560"};
    for (int n = 0; n < kFiles; ++n) {
        auto path = files / fmt::format("photo-{:04}.{}", n, n % 2 == 0 ? "jpg" : "pdf");
        std::ofstream(path) << "x\n";
        source_args.push_back(path.string());
    }
    app.write_store("settings.json", {{"persistShelves", true}});

    move_pointer(400, 300);
    app.start();
    const Rect first = placed_at_pointer(400, 300, 340, 260);
    ASSERT_TRUE(app.wait_for_frame("shelf-0", first)) << app.log();
    move_pointer(900, 300);
    app.choose_tray_item("new");
    const Rect second = placed_at_pointer(900, 300, 340, 260);
    ASSERT_TRUE(app.wait_for_frame("shelf-1", second)) << app.log();
    ASSERT_TRUE(wait_painted(second)) << "shelf-1 shows no page";

    HelperProcess source(source_args, "");
    std::optional<Rect> from;
    ASSERT_TRUE(wait_until([&] { return (from = drag_source_frame()).has_value(); }, 10s))
        << "the drag source window never appeared";
    std::this_thread::sleep_for(1s);  // the second shelf's fade-ins are over
    const std::string at_rest = pixels_of(second);

    drag(*from, first.x + first.width / 2, first.y + first.height / 2);
    run({"xdotool", "mousemove", "--sync", std::to_string(second.x + second.width - 50),
         std::to_string(second.y + 20), "click", "1"});
    EXPECT_TRUE(wait_until([&] { return differing_pixels(at_rest, pixels_of(second)) > 2000; }, 5s))
        << "shelf-1's Actions menu never opened";
    screenshot("actions-menu-beside-a-large-drop");

    auto saved = [&] { return item_rows(app.read_store("shelves.json"), "shelf-0"); };
    wait_until([&] { return saved().size() >= static_cast<size_t>(kFiles); }, 30s);
    auto rows = saved();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles)) << app.log();
    EXPECT_EQ(rows.front(), "photo-0000.jpg | image | " + (files / "photo-0000.jpg").string());
    EXPECT_EQ(rows.back(), "photo-0999.pdf | file | " + (files / "photo-0999.pdf").string());
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// The top of the first work area the window manager publishes (`_NET_WORKAREA(CARDINAL) =
// x, y, width, height, ...`), or -1 while there is none.
int work_area_top() {
    const std::string line = run({"xprop", "-root", "_NET_WORKAREA"}).output;
    int x = 0;
    int y = -1;
    auto equals = line.find('=');
    if (equals == std::string::npos ||
        std::sscanf(line.c_str() + equals + 1, " %d , %d", &x, &y) != 2) {
        return -1;
    }
    return y;
}

// Two shelves opened at one spot near a panel, under a window manager: the drop goes to
// the shelf on top, without either being moved first.
TEST(AppDrops, TwoShelvesAtOneSpotNearAPanelTakeADropOnTheTopOne) {
    SKIP_WITHOUT_DISPLAY("openbox", "trayer");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    // The shelves are placed in the work area: wait until the window manager has taken the
    // panel's strut out of it, for a shelf placed before that would sit under the panel.
    // On a display just started openbox at times never takes in the first panel's strut
    // (the same without this program): a panel started again is taken in.
    std::optional<TrayHost> panel;
    bool room_for_panel = false;
    for (int attempt = 0; attempt < 3 && !room_for_panel; ++attempt) {
        panel.reset();
        panel.emplace(
            std::vector<std::string>{"--SetDockType", "true", "--SetPartialStrut", "true"});
        ASSERT_TRUE(panel->wait_ready());
        room_for_panel = wait_until([] { return work_area_top() >= 30; }, 5s);
    }
    ASSERT_TRUE(room_for_panel) << "the work area never left room for the panel: "
                                << run({"xprop", "-root", "_NET_WORKAREA"}).output;

    AppProcess app;
    auto files = app.root() / "dragged files";
    std::filesystem::create_directories(files);
    const std::vector<std::filesystem::path> paths = {files / "left.txt", files / "right.txt"};
    for (const auto& path : paths) {
        std::ofstream(path) << path.filename().string() << "\n";
    }
    app.write_store("settings.json", {{"persistShelves", true}});
    move_pointer(640, 50);
    app.start();
    // The placement keeps the shelf inside the work area, below the panel.
    std::optional<AppWindow> first;
    ASSERT_TRUE(wait_until([&] { return (first = app.window("shelf-0")) && first->viewable; }))
        << app.log();
    ASSERT_TRUE(wait_painted(first->frame));
    app.choose_tray_item("new");
    ASSERT_TRUE(app.wait_for_frame("shelf-1", first->frame)) << app.log();
    ASSERT_TRUE(app.wait_for_frame("shelf-0", first->frame, 0ms));
    ASSERT_TRUE(wait_painted(first->frame));

    std::vector<std::string> source_args{VT_DRAG_SOURCE_PATH, "60", "400"};
    for (const auto& path : paths) {
        source_args.push_back(path.string());
    }
    HelperProcess source(source_args, "");
    std::optional<Rect> from;
    ASSERT_TRUE(wait_until([&] { return (from = drag_source_frame()).has_value(); }, 10s));

    std::vector<std::string> expected;
    for (const auto& path : paths) {
        expected.push_back(path.filename().string() + " | file | " + path.string());
    }
    auto saved = [&](const char* label) {
        return item_rows(app.read_store("shelves.json"), label);
    };
    const Rect& shelf = first->frame;
    for (int attempt = 0; attempt < 4 && saved("shelf-1").size() < paths.size(); ++attempt) {
        drag(*from, shelf.x + shelf.width / 2, shelf.y + shelf.height / 2);
        wait_until([&] { return saved("shelf-1").size() >= paths.size(); }, 3s);
    }
    EXPECT_EQ(saved("shelf-1"), expected) << app.log();
    EXPECT_TRUE(saved("shelf-0").empty());
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// Where the grid's scroll bar thumb is drawn, in rows from the shelf's top edge: the run of
// light pixels in the column just inside the shelf's right edge, below the header. None
// while no thumb shows.
struct Thumb {
    int top = 0;
    int bottom = 0;
};
std::optional<Thumb> scroll_thumb(const Rect& shelf) {
    constexpr int kHeader = 36;
    constexpr int kLight = 180;  // the sum of the channels: the panel's is about 120
    Rect column{shelf.x + shelf.width - 5, shelf.y + kHeader, 1, shelf.height - kHeader};
    std::string pixels = pixels_of(column);
    std::optional<Thumb> thumb;
    for (int row = 0; row * 3 + 2 < static_cast<int>(pixels.size()); ++row) {
        int sum = 0;
        for (int channel = 0; channel < 3; ++channel) {
            sum += static_cast<unsigned char>(pixels[row * 3 + channel]);
        }
        if (sum < kLight) {
            if (thumb && thumb->bottom - thumb->top >= 6) {
                break;
            }
            thumb.reset();
        } else if (!thumb) {
            thumb = Thumb{kHeader + row, kHeader + row};
        } else {
            thumb->bottom = kHeader + row;
        }
    }
    if (thumb && thumb->bottom - thumb->top < 6) {
        return std::nullopt;
    }
    return thumb;
}

// After a drop the grid stays where the user scrolls it, by the wheel and by arrow keys that
// move the focus: under a compositor the program draws a settled shelf afresh at a pixel
// less width for a moment, which must not bring the newest tile back into view.
TEST(AppDrops, AfterADropTheGridStaysWhereTheUserScrollsIt) {
    SKIP_WITHOUT_DISPLAY("openbox", "xcompmgr");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    HelperProcess compositor({"xcompmgr"}, "");
    AppProcess app;
    app.write_store("settings.json", {{"persistShelves", true}});
    auto folder = app.root() / "dropped";
    std::filesystem::create_directories(folder);
    std::vector<std::string> source_args{VT_DRAG_SOURCE_PATH, "60", "100"};
    for (int n = 0; n < 100; ++n) {
        auto file = folder / fmt::format("t{:04}.txt", n);
        std::ofstream(file) << n << "\n";
        source_args.push_back(file.string());
    }
    // The source once the shelf stands: the window manager has taken the screen by then.
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(700, 300, shelf));
    HelperProcess source(source_args, "");
    std::optional<Rect> from;
    // A loaded machine (other tests build and run beside this one) can take its time.
    ASSERT_TRUE(wait_until([&] { return (from = drag_source_frame()).has_value(); }, 30s));
    auto saved = [&] { return item_rows(app.read_store("shelves.json"), "shelf-0").size(); };
    for (int attempt = 0; attempt < 4 && saved() < 100; ++attempt) {
        drag(*from, shelf.x + shelf.width / 2, shelf.y + shelf.height / 2);
        wait_until([&] { return saved() >= 100; }, 10s);
    }
    ASSERT_EQ(saved(), 100u) << app.log();

    auto at_top = [&] {
        auto thumb = scroll_thumb(shelf);
        return thumb && thumb->top < shelf.height / 3;
    };
    auto at_end = [&] {
        auto thumb = scroll_thumb(shelf);
        return thumb && thumb->bottom > shelf.height * 2 / 3;
    };
    // Whether the grid is still at its top whenever it is looked at for two seconds.
    auto stays_at_top = [&] {
        auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            if (!at_top()) {
                screenshot("grid-left-the-top");
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return at_top();
    };
    auto wheel = [&](const char* button) {
        move_pointer(shelf.x + 150, shelf.y + 150);
        run({"xdotool", "click", "--repeat", "150", "--delay", "5", button});
        // Away from the tiles, whose tooltips could cover the scroll bar.
        move_pointer(1200, 760);
    };
    ASSERT_TRUE(wait_until(at_end, 20s)) << "the drop was not scrolled into view";

    wheel("4");
    ASSERT_TRUE(wait_until(at_top, 20s)) << "the wheel did not reach the top";
    EXPECT_TRUE(stays_at_top()) << "the grid went back to the newest tile after the wheel";

    // Back at the end, a tile of the last row focused, and up to the first row by arrow keys.
    wheel("5");
    ASSERT_TRUE(wait_until(at_end, 20s));
    run({"xdotool", "mousemove", std::to_string(shelf.x + 46),
         std::to_string(shelf.y + shelf.height - 46), "click", "1"});
    move_pointer(1200, 760);
    run({"xdotool", "key", "--repeat", "24", "--delay", "40", "Up"});
    ASSERT_TRUE(wait_until(at_top, 20s)) << "the arrow keys did not reach the first row";
    EXPECT_TRUE(stays_at_top()) << "the grid went back to the newest tile after the arrow keys";

    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

// Tiles of the real application dragged out with the real pointer onto other programs'
// windows and onto another shelf: where the file lands and whether the item leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

namespace fs = std::filesystem;

constexpr Rect kSender{100, 120, 340, 260};
constexpr Rect kReceiver{100, 450, 340, 260};
// Where other programs' windows are put: clear of both shelves.
constexpr Rect kTargetFrame{700, 150, 480, 400};

// The middle of a shelf's first tile.
std::pair<int, int> first_tile(const Rect& shelf) {
    return {shelf.x + 48, shelf.y + 90};
}

// The first visible window whose title matches `title`, sized and moved to `frame`. It is
// moved in any case: a drag source that listed the windows before it mapped sees it only
// once it moved.
std::optional<std::string> place_window(const std::string& title, const Rect& frame) {
    const std::string id = visible_window(title, 30s);
    if (id.empty()) {
        return std::nullopt;
    }
    run({"xdotool", "windowsize", "--sync", id, std::to_string(frame.width),
         std::to_string(frame.height)});
    for (int x : {frame.x + 1, frame.x}) {
        run({"xdotool", "windowmove", "--sync", id, std::to_string(x), std::to_string(frame.y)});
    }
    return id;
}

// Every window's title and whether it is mapped, for a failure's message.
std::string window_list() {
    return run({"sh", "-c", "xwininfo -root -tree | grep -v 'has no name'"}).output;
}

// Another program started in the test's own folders (its settings and its single-instance
// socket stay there, away from a session bus).
std::vector<std::string> in_own_folders(const fs::path& root, std::vector<std::string> argv) {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    std::vector<std::string> command{"env",
                                     std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus,
                                     "HOME=" + root.string(),
                                     "XDG_CONFIG_HOME=" + (root / "config").string(),
                                     "XDG_DATA_HOME=" + (root / "data").string(),
                                     "XDG_CACHE_HOME=" + (root / "cache").string(),
                                     "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                     "NO_AT_BRIDGE=1"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// The application with `files` on shelf-0 at kSender (and an empty shelf-1 at kReceiver
// when asked), "clear on drag out" as given.
::testing::AssertionResult start_with_files(AppProcess& app, const std::vector<fs::path>& files,
                                            bool clear_on_drag_out, bool with_receiver) {
    Json items = Json::array();
    for (const auto& file : files) {
        items.push_back(file_item(file, "file"));
    }
    Json shelves{{"shelf-0",
                  {{"items", items},
                   {"pos", {kSender.x, kSender.y}},
                   {"size", {kSender.width, kSender.height}}}}};
    if (with_receiver) {
        shelves["shelf-1"] = {{"items", Json::array()},
                              {"pos", {kReceiver.x, kReceiver.y}},
                              {"size", {kReceiver.width, kReceiver.height}}};
    }
    app.write_store("settings.json",
                    {{"persistShelves", true}, {"clearOnDragOut", clear_on_drag_out}});
    app.write_store("shelves.json", shelves);
    move_pointer(640, 700);
    app.start();
    if (auto shown = app.wait_for_frame("shelf-0", kSender); !shown) {
        return shown << "\n" << app.log();
    }
    if (with_receiver) {
        if (auto shown = app.wait_for_frame("shelf-1", kReceiver); !shown) {
            return shown << "\n" << app.log();
        }
    }
    if (!wait_painted(kSender)) {
        return ::testing::AssertionFailure() << "shelf-0 was never painted\n" << app.log();
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> saved_items(const AppProcess& app, const std::string& label) {
    return item_rows(app.read_store("shelves.json"), label);
}

// Drags the first tile of shelf-0 to (x, y) until `arrived` says the target has it (a page
// still setting up may miss the first press), at most three times.
bool drag_until_arrived(int x, int y, const std::function<bool()>& arrived) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        drag_pointer(first_tile(kSender), {x, y}, "0.4");
        if (wait_until(arrived, 10s)) {
            return true;
        }
    }
    return false;
}

// Whether the item is still on shelf-0 a while after the drop: the page decides within
// a second of the end of the drag, and saves its list 100 ms after a change.
bool stays_on_sender(const AppProcess& app) {
    return !wait_until([&] { return saved_items(app, "shelf-0").empty(); }, 4s);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file manager that asks for the files as the drag passes over its folder view and not
// again after the drop: the file is copied there, and the item leaves the shelf only with
// "clear on drag out" on.
TEST(AppDragOut, AFileDroppedInAFileManagersFolderLandsAndLeavesWithClearOn) {
    SKIP_WITHOUT_DISPLAY("openbox", "pcmanfm");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    vt::testing::TempDir root;
    const fs::path folder = root.path() / "vt-dropped-files";
    fs::create_directories(folder);
    HelperProcess file_manager(
        in_own_folders(root.path() / "pcmanfm", {"pcmanfm", "--new-win", folder.string()}), "");
    ASSERT_TRUE(place_window("^vt-dropped-files$", kTargetFrame)) << "no pcmanfm window:\n"
                                                                  << window_list();

    for (bool clear_on_drag_out : {true, false}) {
        SCOPED_TRACE(clear_on_drag_out ? "clear on drag out" : "keep on drag out");
        AppProcess app;
        const std::string name = clear_on_drag_out ? "cleared.txt" : "kept.txt";
        const fs::path file = app.root() / name;
        std::ofstream(file) << "content of " << name << "\n";
        ASSERT_TRUE(start_with_files(app, {file}, clear_on_drag_out, false));
        ASSERT_EQ(saved_items(app, "shelf-0").size(), 1u);

        // An empty spot of the folder view, away from the icons.
        ASSERT_TRUE(drag_until_arrived(kTargetFrame.x + 380, kTargetFrame.y + 320,
                                       [&] { return fs::exists(folder / name); }))
            << "the file never reached the folder\n"
            << app.log();
        EXPECT_TRUE(wait_until([&] { return read_text(folder / name) == read_text(file); }));
        EXPECT_TRUE(fs::exists(file)) << "a drag out copies";
        if (clear_on_drag_out) {
            EXPECT_TRUE(wait_until([&] { return saved_items(app, "shelf-0").empty(); }, 10s))
                << "the item stayed on the shelf";
        } else {
            EXPECT_TRUE(stays_on_sender(app)) << "the item left the shelf";
        }
        app.choose_tray_item("quit");
        EXPECT_EQ(app.wait_exit(), 0) << app.log();
    }
}

// A drop on another shelf is a transfer: the receiver holds the item and the sender lets go
// of it, whether "clear on drag out" is on or off.
TEST(AppDragOut, ATileDroppedOnAnotherShelfMovesThere) {
    SKIP_WITHOUT_DISPLAY("openbox");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    for (bool clear_on_drag_out : {true, false}) {
        SCOPED_TRACE(clear_on_drag_out ? "clear on drag out" : "keep on drag out");
        AppProcess app;
        const fs::path file = app.root() / "moving.txt";
        std::ofstream(file) << "moving\n";
        ASSERT_TRUE(start_with_files(app, {file}, clear_on_drag_out, true));
        ASSERT_TRUE(drag_until_arrived(kReceiver.x + kReceiver.width / 2,
                                       kReceiver.y + kReceiver.height / 2,
                                       [&] { return !saved_items(app, "shelf-1").empty(); }))
            << "shelf-1 never took the drop\n"
            << app.log();
        EXPECT_EQ(saved_items(app, "shelf-1"),
                  std::vector<std::string>{"moving.txt | file | " + file.string()});
        EXPECT_TRUE(wait_until([&] { return saved_items(app, "shelf-0").empty(); }, 10s))
            << "the item is still on the sender too";
        app.choose_tray_item("quit");
        EXPECT_EQ(app.wait_exit(), 0) << app.log();
    }
}

// A text editor asks for the files once the drop is made and opens them: the item leaves.
TEST(AppDragOut, AFileDroppedOnATextEditorLeavesTheShelf) {
    SKIP_WITHOUT_DISPLAY("openbox", "mousepad");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    vt::testing::TempDir root;
    HelperProcess editor(in_own_folders(root.path() / "mousepad", {"mousepad"}), "");
    ASSERT_TRUE(place_window("Mousepad$", kTargetFrame)) << "no mousepad window:\n"
                                                         << window_list();
    AppProcess app;
    const fs::path file = app.root() / "opened-by-the-editor.txt";
    std::ofstream(file) << "words\n";
    ASSERT_TRUE(start_with_files(app, {file}, true, false));
    ASSERT_TRUE(drag_until_arrived(
        kTargetFrame.x + kTargetFrame.width / 2, kTargetFrame.y + kTargetFrame.height / 2,
        [&] {
            return run({"xdotool", "search", "--name", "opened-by-the-editor.txt"}).status == 0;
        }))
        << "the editor never opened the file\n"
        << app.log();
    EXPECT_TRUE(wait_until([&] { return saved_items(app, "shelf-0").empty(); }, 10s))
        << "the item stayed on the shelf";
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// A target that ends the drop as done without ever asking for the files got nothing: the
// item stays, "clear on drag out" notwithstanding.
TEST(AppDragOut, ATargetThatNeverAskedForTheFilesLeavesTheItem) {
    SKIP_WITHOUT_DISPLAY("openbox");
    WindowManager window_manager;
    ASSERT_TRUE(window_manager.wait_ready());
    AppProcess app;
    const fs::path drops = app.root() / "drops.log";
    HelperProcess target({VT_DROP_TARGET_PATH, "0", "0", drops.string()}, "");
    ASSERT_TRUE(place_window("^vt drop target$", {kTargetFrame.x, kTargetFrame.y, 300, 300}))
        << "no window of the drop target:\n"
        << window_list();
    const fs::path file = app.root() / "going nowhere.txt";
    std::ofstream(file) << "stays\n";
    ASSERT_TRUE(start_with_files(app, {file}, true, false));
    ASSERT_TRUE(drag_until_arrived(kTargetFrame.x + 150, kTargetFrame.y + 150,
                                   [&] { return read_text(drops).find("dropped") == 0; }))
        << "the drop never reached the target\n"
        << app.log();
    EXPECT_TRUE(stays_on_sender(app)) << "the item left the shelf";
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace vt::app_test

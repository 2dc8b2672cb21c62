// Shelves kept across restarts by the real application: restored at their saved geometry
// with their items, saved again at quit.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

std::vector<std::string> labels(const Json& store) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : store.items()) {
        keys.push_back(key);
    }
    return keys;
}

std::string row(const std::filesystem::path& path, const std::string& kind) {
    return path.filename().string() + " | " + kind + " | " + path.string();
}

// Pastes `text` into the shelf `label` with Ctrl+V until the shelf has saved `count` items.
// A page still loading or restoring ignores the paste, so it is repeated; a paste that
// is taken is saved within a second, long before the next try.
::testing::AssertionResult paste_until_saved(const AppProcess& app, const std::string& label,
                                             const std::string& text, size_t count) {
    // Owns the clipboard for the whole time.
    HelperProcess owner({"xclip", "-quiet", "-selection", "clipboard"}, text);
    wait_until([&] { return run({"xclip", "-o", "-selection", "clipboard"}).output == text; });
    auto saved_count = [&] {
        auto store = app.read_store("shelves.json");
        return store ? item_rows(*store, label).size() : 0;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (auto shelf = app.window(label)) {
            run({"xdotool", "mousemove", "--window", shelf->id, "200", "200", "click", "1"});
            run({"xdotool", "windowfocus", "--sync", shelf->id});
            run({"xdotool", "key", "ctrl+v"});
        }
        if (wait_until([&] { return saved_count() >= count; }, 2500ms)) {
            break;
        }
    }
    if (saved_count() == count) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << label << " saved " << saved_count() << " items, wanted " << count << ": "
           << app.read_store("shelves.json").value_or(Json()).dump(2);
}

TEST(AppPersistence, ShelvesWithItemsSurviveAQuitAndARestart) {
    SKIP_WITHOUT_DISPLAY("xclip");
    AppProcess app;
    auto files = app.root() / "files";
    std::filesystem::create_directories(files);
    auto note = files / "a note.txt";
    auto binary = files / "b.bin";
    auto picture = files / "c.png";
    for (const auto& path : {note, binary, picture}) {
        std::ofstream(path) << "content of " << path.filename().string() << "\n";
    }
    app.write_store("settings.json", {{"persistShelves", true}});
    app.write_store(
        "shelves.json",
        {{"shelf-3",
          {{"items", {file_item(note, "file"), file_item(binary, "file")}},
           {"pos", {100, 120}},
           {"size", {360, 280}}}},
         {"shelf-7",
          {{"items", {file_item(picture, "image")}}, {"pos", {700, 400}}, {"size", {400, 300}}}}});

    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-3", {100, 120, 360, 280})) << app.log();
    ASSERT_TRUE(app.wait_for_frame("shelf-7", {700, 400, 400, 300}));
    // Other shelves were restored without shelf-0, so it is closed.
    EXPECT_TRUE(app.wait_until_gone("shelf-0"));

    // Text pasted into shelf-3 becomes an item of its own (a file in the temporary folder);
    // the shelf saves it shortly after.
    EXPECT_TRUE(paste_until_saved(app, "shelf-3", "words kept by the test", 3));

    // Restored numbers count: the next new shelf is shelf-8.
    move_pointer(640, 300);
    app.choose_tray_item("new");
    EXPECT_TRUE(app.wait_for_frame("shelf-8", placed_at_pointer(640, 300, 340, 260)));
    auto shelf7 = app.window("shelf-7");
    ASSERT_TRUE(shelf7);
    run({"xdotool", "windowmove", "--sync", shelf7->id, "650", "380"});
    EXPECT_TRUE(app.wait_for_frame("shelf-7", {650, 380, 400, 300}));
    EXPECT_TRUE(wait_painted({650, 380, 400, 300}));
    screenshot("shelves-before-quit");

    app.choose_tray_item("quit");
    ASSERT_EQ(app.wait_exit(), 0) << app.log();

    auto saved = app.read_store("shelves.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(labels(*saved), (std::vector<std::string>{"shelf-3", "shelf-7", "shelf-8"}))
        << saved->dump(2);
    auto shelf3_rows = item_rows(*saved, "shelf-3");
    ASSERT_EQ(shelf3_rows.size(), 3u) << saved->dump(2);
    EXPECT_EQ(shelf3_rows[0], row(note, "file"));
    EXPECT_EQ(shelf3_rows[1], row(binary, "file"));
    auto stashed = std::filesystem::path((*saved)["shelf-3"]["items"][2].value("path", ""));
    EXPECT_EQ(stashed.parent_path(), app.temp_dir() / "vantorelk");
    std::ifstream stashed_file(stashed);
    std::string stashed_text((std::istreambuf_iterator<char>(stashed_file)), {});
    EXPECT_EQ(stashed_text, "words kept by the test");
    EXPECT_EQ(item_rows(*saved, "shelf-7"), std::vector<std::string>{row(picture, "image")});
    EXPECT_TRUE(item_rows(*saved, "shelf-8").empty());
    EXPECT_EQ((*saved)["shelf-3"]["pos"], Json({100, 120}));
    EXPECT_EQ((*saved)["shelf-3"]["size"], Json({360, 280}));
    EXPECT_EQ((*saved)["shelf-7"]["pos"], Json({650, 380}));
    EXPECT_EQ((*saved)["shelf-7"]["size"], Json({400, 300}));
    EXPECT_EQ((*saved)["shelf-8"]["pos"], Json({470, 260}));
    EXPECT_EQ((*saved)["shelf-8"]["size"], Json({340, 260}));

    // The next start brings all three back where they were, with their items: a quit by
    // signal saves them again unchanged.
    move_pointer(100, 700);
    app.start();
    EXPECT_TRUE(app.wait_for_frame("shelf-3", {100, 120, 360, 280})) << app.log();
    EXPECT_TRUE(app.wait_for_frame("shelf-7", {650, 380, 400, 300}));
    EXPECT_TRUE(app.wait_for_frame("shelf-8", {470, 260, 340, 260}));
    EXPECT_TRUE(app.wait_until_gone("shelf-0"));
    // A paste saved with the restored items shows the page holds them.
    EXPECT_TRUE(paste_until_saved(app, "shelf-3", "a second note", 4));
    screenshot("shelves-restored");
    app.terminate();
    ASSERT_EQ(app.wait_exit(), 0) << app.log();
    auto again = app.read_store("shelves.json");
    ASSERT_TRUE(again);
    EXPECT_EQ(labels(*again), labels(*saved));
    for (const auto& label : labels(*saved)) {
        auto rows = item_rows(*again, label);
        if (label == "shelf-3" && rows.size() == 4) {
            EXPECT_NE(rows.back().find("a second note"), std::string::npos) << rows.back();
            rows.pop_back();
        }
        EXPECT_EQ(rows, item_rows(*saved, label)) << label;
        EXPECT_EQ((*again)[label]["pos"], (*saved)[label]["pos"]) << label;
        EXPECT_EQ((*again)[label]["size"], (*saved)[label]["size"]) << label;
    }
}

}  // namespace
}  // namespace vt::app_test

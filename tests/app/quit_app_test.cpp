// Quitting the real application while it copies a large file: the windows and the tray
// icon stay as they are until the copy has ended, then the program ends at once.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kLargeFileBytes = 1024ull * 1024 * 1024;

// Like wait_until, at a finer step: the moments compared here are milliseconds apart.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A file of `size` bytes that are not zeros, so that no copy or digest can skip them.
void write_large_file(const std::filesystem::path& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (uint64_t written = 0; written < size; written += block.size()) {
        for (size_t at = 0; at < block.size(); at += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + at, &state, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::string one(1 << 20, '\0');
    std::string other(1 << 20, '\0');
    while (left && right) {
        left.read(one.data(), static_cast<std::streamsize>(one.size()));
        right.read(other.data(), static_cast<std::streamsize>(other.size()));
        if (left.gcount() != right.gcount() ||
            one.compare(0, static_cast<size_t>(left.gcount()), other, 0,
                        static_cast<size_t>(right.gcount())) != 0) {
            return false;
        }
    }
    return left.eof() && right.eof();
}

// The copy's staging folder in the destination, while the copy runs.
bool staging_present(const std::filesystem::path& destination) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(destination, error)) {
        if (entry.path().filename().string().starts_with(".vantorelk")) {
            return true;
        }
    }
    return false;
}

bool viewable(const std::string& id) {
    return run({"xwininfo", "-id", id}).output.find("IsViewable") != std::string::npos;
}

// "Copy to…" from the shelf's Actions menu, the folder typed into the chooser.
::testing::AssertionResult copy_to_folder(const Rect& shelf, const std::filesystem::path& folder) {
    const std::string chooser = open_copy_to_chooser(shelf);
    if (chooser.empty()) {
        return ::testing::AssertionFailure() << "no folder chooser opened";
    }
    const std::string text = folder.string() + "/";
    HelperProcess owner({"xclip", "-quiet", "-selection", "clipboard"}, text);
    wait_until([&] { return run({"xclip", "-o", "-selection", "clipboard"}).output == text; });
    run({"xdotool", "windowfocus", "--sync", chooser});
    run({"xdotool", "key", "ctrl+l"});
    std::this_thread::sleep_for(300ms);
    run({"xdotool", "key", "ctrl+v"});
    std::this_thread::sleep_for(300ms);
    run({"xdotool", "key", "Return"});
    return ::testing::AssertionSuccess();
}

TEST(AppQuit, DuringACopyEverythingStaysUntilItEndsThenTheProgramEndsAtOnce) {
    SKIP_WITHOUT_DISPLAY("xclip", "trayer");
    TrayHost tray;
    ASSERT_TRUE(tray.wait_ready());
    AppProcess app;
    const auto source = app.root() / "files" / "large.bin";
    const auto destination = app.root() / "copies";
    std::filesystem::create_directories(source.parent_path());
    std::filesystem::create_directories(destination);
    write_large_file(source, kLargeFileBytes);
    app.write_store("settings.json", {{"persistShelves", true}});
    app.write_store(
        "shelves.json",
        {{"shelf-3",
          {{"items", {file_item(source, "file")}}, {"pos", {100, 120}}, {"size", {360, 280}}}}});
    // On one processor the copy is read back and hashed on one thread: it lasts seconds,
    // as a larger file does on a larger machine.
    cpu_set_t all{};
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one{};
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    app.start();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    const Rect shelf{100, 120, 360, 280};
    ASSERT_TRUE(app.wait_for_frame("shelf-3", shelf)) << app.log();
    ASSERT_TRUE(wait_painted(shelf)) << app.log();
    std::vector<std::string> docked;
    ASSERT_TRUE(wait_until([&] {
        docked = docked_windows(app);
        return !docked.empty();
    })) << "the tray icon never docked\n"
        << app.log();
    auto shelf_window = app.window("shelf-3");
    ASSERT_TRUE(shelf_window);

    ASSERT_TRUE(copy_to_folder(shelf, destination)) << app.log();
    ASSERT_TRUE(poll_until([&] { return staging_present(destination); }, 20s))
        << "the copy never started\n"
        << app.log();
    app.choose_tray_item("quit");

    // The copy's end, to the millisecond: its staging folder goes once the file is in place.
    std::atomic<bool> ended = false;
    Clock::time_point ended_at{};
    std::thread watcher([&] {
        poll_until([&] { return !staging_present(destination); }, 120s);
        ended_at = Clock::now();
        ended = true;
    });
    int looks = 0;
    std::string gone;
    while (!ended && gone.empty()) {
        if (!viewable(shelf_window->id) && !ended) {
            gone = "shelf-3";
        } else if (!viewable(docked.front()) && !ended) {
            gone = "the tray icon";
        }
        ++looks;
    }
    watcher.join();
    EXPECT_TRUE(gone.empty()) << gone << " was gone before the copy ended (" << looks << " looks)";
    const bool exited = poll_until([&] { return !app.running(); }, 20s);
    const auto after_copy =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended_at);
    ASSERT_TRUE(exited) << app.log();
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
    EXPECT_LE(after_copy.count(), 1000)
        << "the program ended " << after_copy.count() << " ms after the copy ended\n"
        << app.log();
    const auto copy = destination / "large.bin";
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(std::filesystem::file_size(copy), kLargeFileBytes);
    EXPECT_TRUE(same_content(source, copy));
    std::cout << "looked " << looks << " times during the copy; the program ended "
              << after_copy.count() << " ms after it\n";
}

}  // namespace
}  // namespace vt::app_test

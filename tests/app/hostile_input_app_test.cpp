// The real application faced with what a user's desktop can hold: a named pipe where a
// picture should be, a web process that dies. Every window keeps answering and a quit
// still ends the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/app/app_harness.h"
#include "tests/support/case_names.h"

namespace vt::app_test {
namespace {

// The application's own web processes ("WebKitWebProcess", shortened by the kernel).
std::vector<pid_t> web_processes(pid_t app) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto name_end = line.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        auto name = line.substr(line.find('(') + 1, name_end - line.find('(') - 1);
        int parent = 0;
        char state = 0;
        std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent);
        if (parent == app && name.starts_with("WebKitWebProces")) {
            found.push_back(pid);
        }
    }
    return found;
}

TEST(AppHostileInput, ANamedPipeShownAsAPictureFreezesNoWindow) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    auto files = app.root() / "files";
    std::filesystem::create_directories(files);
    auto picture_pipe = files / "p.png";
    auto file_pipe = files / "notes.txt";
    ASSERT_EQ(::mkfifo(picture_pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(file_pipe.c_str(), 0600), 0);
    app.write_store("settings.json", {{"persistShelves", true}});
    app.write_store("shelves.json",
                    {{"shelf-1",
                      {{"items", {file_item(picture_pipe, "image"), file_item(file_pipe, "file")}},
                       {"pos", {100, 120}},
                       {"size", {360, 280}}}}});

    app.start();
    ASSERT_TRUE(app.wait_for_frame("shelf-1", {100, 120, 360, 280})) << app.log();
    ASSERT_TRUE(wait_painted({100, 120, 360, 280}));
    // The page has asked for the thumbnail and the icon by now; the loop still serves the
    // tray and opens a window.
    move_pointer(700, 400);
    app.choose_tray_item("new");
    EXPECT_TRUE(app.wait_for_frame("shelf-2", placed_at_pointer(700, 400, 340, 260), 10s))
        << app.log();
    app.terminate();
    EXPECT_EQ(app.wait_exit(10s), 0) << "still running after SIGTERM\n" << app.log();
}

struct QuitCase {
    const char* name;
    bool wait_for_the_page_to_return;
    bool by_tray;  // else by SIGTERM
};

void PrintTo(const QuitCase& c, std::ostream* os) {
    *os << c.name;
}

class AppWebProcessGone : public ::testing::TestWithParam<QuitCase> {};

TEST_P(AppWebProcessGone, TheProgramStillQuits) {
    SKIP_WITHOUT_DISPLAY();
    const QuitCase& c = GetParam();
    AppProcess app;
    Rect shelf;
    ASSERT_TRUE(app.start_with_shelf_at(640, 300, shelf));
    std::vector<pid_t> killed = web_processes(app.pid());
    ASSERT_FALSE(killed.empty()) << "no web process found";
    for (pid_t pid : killed) {
        ::kill(pid, SIGKILL);
    }
    if (c.wait_for_the_page_to_return) {
        // The page is loaded again in a new web process and draws itself.
        EXPECT_TRUE(wait_until(
            [&] {
                auto now = web_processes(app.pid());
                return !now.empty() && now != killed;
            },
            10s))
            << app.log();
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(wait_painted(shelf));
    }
    if (c.by_tray) {
        app.choose_tray_item("quit");
    } else {
        app.terminate();
    }
    EXPECT_EQ(app.wait_exit(10s), 0) << "still running after the quit\n" << app.log();
}

INSTANTIATE_TEST_SUITE_P(Quits, AppWebProcessGone,
                         ::testing::Values(QuitCase{"SignalAtOnce", false, false},
                                           QuitCase{"TrayQuitAtOnce", false, true},
                                           QuitCase{"SignalAfterThePageReturned", true, false}),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

}  // namespace
}  // namespace vt::app_test

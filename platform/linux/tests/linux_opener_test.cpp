// Revealing items in the file manager: one ShowItems call on the session bus for every
// item at once, and without a file manager each folder holding them opened once.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_opener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vt::linux_test {
namespace {

using namespace std::chrono_literals;

// Returns the file's lines without their newlines; a file that does not exist yet gives an empty
// vector, so the wait loops below can poll a log before anything has written it.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A child process, killed and reaped when this goes.
class Child {
  public:
    explicit Child(GPid pid) : pid_(pid) {}
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The pid_ check keeps kill away from 0 and -1, which would signal a whole process group or
    // every process; setting pid_ to -1 afterwards makes a later destructor call do nothing.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    GPid pid_;
};

// A session bus of the test's own (dbus-daemon), its address in DBUS_SESSION_BUS_ADDRESS. It
// starts no services: a file manager installed here must not answer for the stand-in.
struct PrivateBus {
    std::optional<Child> daemon;
    std::string address;

    // Writes a session config that listens on a unix socket inside folder, runs dbus-daemon in the
    // foreground, and reads the first line it prints to stdout as the bus address. Exporting that
    // address makes session bus connections opened later in this process use this daemon. Returns
    // false if the spawn fails or no address was read.
    bool start(const std::filesystem::path& folder) {
        auto config = folder / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder.string()
            << "</listen><auth>EXTERNAL</auth><policy context='default'>"
               "<allow send_destination='*'/><allow receive_sender='*'/><allow own='*'/>"
               "</policy>"
               "</busconfig>\n";
        std::string config_option = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", config_option.c_str(), "--nofork", "--print-address=1",
                              nullptr};
        GPid pid = 0;
        int out = -1;
        // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for Child::stop to collect with
        // waitpid.
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                      nullptr, nullptr, &pid, nullptr, &out, nullptr, nullptr)) {
            return false;
        }
        // The daemon is owned before the read, so it is killed even when no address arrives.
        daemon.emplace(pid);
        char c = 0;
        // Reads one byte at a time up to the first newline; if the daemon exits early, end of file
        // stops the loop with whatever was read.
        while (::read(out, &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(out);
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
        return !address.empty();
    }
};

// The argv entries point into args' strings, so args must stay alive until g_spawn_async returns.
// Without G_SPAWN_SEARCH_PATH, args[0] must be a path, not a bare program name.
GPid spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    GPid pid = 0;
    g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                  nullptr);
    return pid;
}

// 1,000 files in three folders, and a handler for folders that writes each folder it is
// asked to open to a log.
struct Shelf {
    vt::testing::TempDir root{"vantorelk-reveal"};
    std::vector<std::string> paths;
    std::set<std::string> folders;
    std::filesystem::path opened = root / "opened.log";

    Shelf() {
        // n % 3 deals the files round robin: file 0 to folder-0, file 1 to folder-1, file 2 to
        // folder-2, file 3 back to folder-0. That gives folder-0 334 files and the other two 333
        // each; the space in each name exercises URI escaping.
        for (int n = 0; n < 1000; ++n) {
            auto folder = root / fmt::format("folder-{}", n % 3);
            std::filesystem::create_directories(folder);
            auto file = folder / fmt::format("file {}.txt", n);
            std::ofstream(file) << n;
            paths.push_back(file.string());
            folders.insert(folder.string());
        }
        auto applications = root / "data" / "applications";
        std::filesystem::create_directories(applications);
        std::filesystem::create_directories(root / "config");
        auto script = root / "open-folder.sh";
        // The script appends its first argument to opened.log, one line per folder opened.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
                              << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(applications / "vt-open-folder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Open folder\nExec=" << script.string()
            << " %f\nMimeType=inode/directory;\nNoDisplay=true\n";
        std::ofstream(root / "config" / "mimeapps.list")
            << "[Default Applications]\ninode/directory=vt-open-folder.desktop\n";
        g_setenv("XDG_DATA_HOME", (root / "data").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (root / "config").c_str(), TRUE);
        // Pointing XDG_DATA_DIRS at a missing directory keeps handlers from the system data
        // directories out of the lookup.
        g_setenv("XDG_DATA_DIRS", (root / "none").c_str(), TRUE);
    }
};

TEST(Opener, RevealsEveryItemInOneCallAndWithoutAFileManagerEachFolderOnce) {
    if (!g_find_program_in_path("dbus-daemon")) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    Shelf shelf;
    PrivateBus bus;
    ASSERT_TRUE(bus.start(shelf.root.path()));
    auto shown = shelf.root / "shown.log";
    // The program is given shown.log's path, and the test treats that file's appearance as the
    // sign that it owns its bus name.
    Child file_manager(spawn({VT_FILE_MANAGER_STAND_IN_PATH, shown.string()}));
    ASSERT_TRUE(vt::testing::wait_until([&] { return std::filesystem::exists(shown); }, 10s))
        << "the stand-in file manager never took its name";

    linux_backend::LinuxOpener opener;
    ASSERT_TRUE(opener.reveal_items(shelf.paths));
    auto calls = lines_of(shown);
    ASSERT_EQ(calls.size(), 1u) << "one ShowItems call for every item";
    // Each call is logged as tab-separated fields: the item count, then the first URI. paths[0] is
    // folder-0/file 0.txt, with its space escaped as %20.
    std::istringstream call(calls.front());
    std::string field;
    std::getline(call, field, '\t');
    EXPECT_EQ(field, "1000");
    std::getline(call, field, '\t');
    EXPECT_TRUE(field.starts_with("file://")) << field;
    EXPECT_TRUE(field.ends_with("/folder-0/file%200.txt")) << field;

    // Nobody answers for the file manager now: each folder opens once.
    file_manager.stop();
    // With nobody owning the file manager name, reveal_items still reports success and opens
    // folders instead.
    ASSERT_TRUE(opener.reveal_items(shelf.paths));
    ASSERT_TRUE(vt::testing::wait_until([&] { return lines_of(shelf.opened).size() >= 3; }, 10s))
        << lines_of(shelf.opened).size() << " folders opened";
    // The extra wait gives duplicate opens time to reach the log before it is compared.
    std::this_thread::sleep_for(500ms);
    auto opened = lines_of(shelf.opened);
    std::sort(opened.begin(), opened.end());
    // An exact match with the three-folder set means each folder opened once and no others.
    EXPECT_EQ(opened, std::vector<std::string>(shelf.folders.begin(), shelf.folders.end()));
    // A single line in shown.log confirms the second reveal never reached the killed process.
    EXPECT_EQ(lines_of(shown).size(), 1u);
}

}  // namespace
}  // namespace vt::linux_test

#include "platform/common/relaunch.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
}

// Reaps every child that has ended (the watch becomes one: this process is made their
// subreaper) until `done` holds or 10 s pass.
bool reap_until(const std::function<bool()>& done) {
    return testing::wait_until(
        [&] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return done();
        },
        10s);
}

// The restart when the event loop no longer takes it: the program named by its path takes
// this process's place, with this process's arguments after its own name.
TEST(Relaunch, TheProgramTakesOverWithTheSameArguments) {
    testing::TempDir temp;
    const fs::path record = temp.path() / "record.txt";
    write_script(temp.path() / "new/bin/program",
                 "echo $$ \"$0\" \"$@\" > '" + record.string() + "'");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string failure = relaunch_program(temp.path() / "new/bin/program");
        ::_exit(failure.empty() ? 2 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string arguments;
    for (const std::string& argument : own_arguments()) {
        arguments += " " + argument;
    }
    EXPECT_EQ(read_file(record), std::to_string(child) + " " +
                                     (temp.path() / "new/bin/program").string() + arguments + "\n");
    // A program that is not there leaves the process running with the reason.
    EXPECT_EQ(relaunch_program(temp.path() / "missing"), "No such file or directory (os error 2)");
}

// A process becomes the new version (as the restart after an update does) while the watch
// looks on: a new version that ends at once brings the old one back, started with the same
// arguments; one that starts and lets the old one go is left alone.
TEST(Relaunch, ANewVersionThatEndsBeforeItStartsBringsTheOldOneBack) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* name;
        const char* new_version;  // the new program's body; $1 is the previous folder
        const char* installed;    // which version the folder holds at the end
        const char* started;      // what the old program wrote, when it came back
    };
    const Case cases[] = {
        {"a new version that exits at once", "exit 3", "old", "old --keep\n"},
        {"a new version that crashes", "kill -SEGV $$", "old", "old --keep\n"},
        {"a new version that starts", "rm -rf \"$1\"; sleep 0.3; exit 0", "new", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir temp;
        const fs::path folder = temp.path() / "opt/app";
        const fs::path previous = temp.path() / "opt/.app.previous";
        const fs::path record = temp.path() / "started.txt";
        write_script(folder / "bin/program", c.new_version);
        std::ofstream(folder / "version") << "new";
        write_script(previous / "bin/program", "echo old \"$@\" >> '" + record.string() + "'");
        std::ofstream(previous / "version") << "old";

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            NewVersionWatch watch{.folder = folder,
                                  .previous = previous,
                                  .program = folder / "bin/program",
                                  .arguments = {"--keep"},
                                  .patience = 10s,
                                  .poll = 20ms};
            if (!watch_new_version(watch)) {
                ::_exit(2);
            }
            ::execl((folder / "bin/program").c_str(), "program", previous.c_str(), nullptr);
            ::_exit(127);
        }
        if (std::string(c.started).empty()) {
            // The watch ends once the old version is gone; nothing is started.
            ASSERT_TRUE(reap_until([&] { return !fs::exists(previous); }));
            ASSERT_TRUE(reap_until([&] { return ::waitpid(-1, nullptr, WNOHANG) < 0; }));
        } else {
            ASSERT_TRUE(reap_until([&] { return read_file(record) == c.started; }))
                << read_file(record);
            EXPECT_EQ(read_file(previous / "version"), "new");
        }
        EXPECT_EQ(read_file(folder / "version"), c.installed);
        EXPECT_FALSE(fs::exists(record) && std::string(c.started).empty());
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vt

/*
 * Checks the process helpers: os_error_text, which joins the system's error text with its number;
 * PosixProcessRunner::run, which starts a program with an argument list and reports whether it
 * exited normally and with what status, or the start failure's text; that a child gets the
 * open-file soft limit the program started with, even after raise_open_file_limit; and
 * SystemClock's milliseconds and sleep.
 */
#include "platform/common/process_runner.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/common/open_file_limit.h"
#include "platform/common/os_error.h"
#include "platform/common/system_clock.h"

namespace vt {
namespace {

TEST(OsErrorText, IsTheSystemTextWithTheNumber) {
    // The text is the C library's message for the number, then "(os error N)" with the number in
    // decimal.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(PosixProcessRunner, ReportsExitStatusesWithoutAShell) {
    PosixProcessRunner runner;
    // run takes the program and a list of arguments; here the list is empty.
    auto success = runner.run("true", {});
    ASSERT_TRUE(success.has_value()) << success.error().text;
    EXPECT_TRUE(success->exited_normally);
    EXPECT_EQ(success->status, 0);

    // An exit status other than zero still counts as a normal exit, and the status is reported as
    // is.
    auto status = runner.run("sh", {"-c", "exit 7"});
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_normally);
    EXPECT_EQ(status->status, 7);

    // Arguments reach the program as they are: no shell splits or expands them.
    auto literal = runner.run("sh", {"-c", "test \"$1\" = 'a b;$HOME'", "sh", "a b;$HOME"});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->status, 0);

    // A process ended by a signal is reported as not exited normally; its status is not checked
    // then.
    auto killed = runner.run("sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->exited_normally);
}

TEST(PosixProcessRunner, AProgramThatCannotStartGivesTheSystemText) {
    PosixProcessRunner runner;
    // A program that cannot be started is an error result, not a status, and its text is
    // os_error_text of the errno.
    auto missing = runner.run("vt-no-such-program-anywhere", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// The program raises its own soft limit; a program it starts must not inherit that (a
// select() loop in it would break past 1024 descriptors).
TEST(PosixProcessRunner, AChildGetsTheOpenFileLimitTheProgramStartedWith) {
    // The child below lowers the soft limit to 300 and raises it to the hard limit, so the hard
    // limit must be above 300.
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 300) {
        GTEST_SKIP() << "the hard open-file limit is too low to lower and raise again";
    }
    // The process id in the name keeps parallel runs of the test from sharing the answer file.
    const std::string answer = ::testing::TempDir() + "vt-ulimit-" + std::to_string(::getpid());
    // In a child process, so this test program keeps its own limit.
    EXPECT_EXIT(
        {
            struct rlimit start = limit;
            start.rlim_cur = 300;
            if (::setrlimit(RLIMIT_NOFILE, &start) != 0 || !raise_open_file_limit()) {
                // The distinct exit codes 2, 3 and 4 show which step failed in the child; only 0
                // passes.
                std::_Exit(2);
            }
            struct rlimit raised {};
            ::getrlimit(RLIMIT_NOFILE, &raised);
            if (raised.rlim_cur != limit.rlim_max) {
                // raise_open_file_limit must lift the soft limit all the way to the hard limit.
                std::_Exit(3);
            }
            PosixProcessRunner runner;
            auto ran = runner.run("sh", {"-c", "ulimit -n > \"$1\"", "sh", answer});
            std::_Exit(ran && ran->status == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    // The grandchild shell wrote its own "ulimit -n" here, and it must be 300, the soft limit from
    // before the raise.
    std::ifstream reported(answer);
    std::string text;
    std::getline(reported, text);
    EXPECT_EQ(text, "300");
    std::remove(answer.c_str());
}

// unix_millis counts milliseconds since the Unix epoch.
TEST(SystemClock, ReadsWholeMillisecondsSinceTheEpoch) {
    SystemClock clock;
    uint64_t before = clock.unix_millis();
    // sleep_ms must sleep at least the asked time, so the second reading is at least 5 ms later.
    clock.sleep_ms(5);
    uint64_t after = clock.unix_millis();
    EXPECT_GT(before, 1'600'000'000'000u);  // after September 2020
    EXPECT_GE(after, before + 5);
}

}  // namespace
}  // namespace vt

/*
 * Tests the "capture_screenshot" command and find_screenshot_tool by putting fake shell scripts on
 * PATH. The Screenshot fixture saves PATH in SetUp, points it at a temporary bin folder, and
 * restores or unsets it in TearDown. install_tool writes a fake gnome-screenshot that logs its
 * arguments NUL-separated and can write the file named by its second argument. The tests expect
 * the answer to be the output path under "vantorelk" in the app's temp dir only when the tool
 * exits with 0 and wrote the file. They also check that awkward path characters reach the tool as
 * one argument and that captures in the same millisecond get distinct names.
 */
#include "shelves/screenshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "tests/support/files.h"
#include "tests/support/test_app.h"

namespace vt::testing {
namespace {

// The fixed clock value the headless app reports. It appears unchanged in the expected file names.
constexpr uint64_t kNow = 1700000000456;

// The arguments a fake tool recorded, one per NUL-terminated entry.
std::vector<std::string> recorded_args(const std::filesystem::path& log) {
    // Splits the log at each NUL written by printf '%s\0'. An empty log gives no arguments.
    std::vector<std::string> args;
    std::string bytes = read_file(log);
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\0', start);
        args.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Mode 0755 makes the script executable, which the tool lookup requires.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// PATH points only at a folder of fake tools for the length of a test.
class Screenshot : public ::testing::Test {
  protected:
    void SetUp() override {
        // PATH is saved only if it was set, so TearDown unsets it rather than setting it to an
        // empty text.
        if (const char* path = std::getenv("PATH")) {
            saved_path_ = path;
        }
        std::filesystem::create_directory(bin());
        ::setenv("PATH", bin().c_str(), 1);
    }
    void TearDown() override {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

    std::filesystem::path bin() const { return tools_ / "bin"; }
    std::filesystem::path log() const { return tools_ / "args"; }

    // A fake "gnome-screenshot": records its arguments, writes the file named by
    // "--file=" when asked to, and exits with the status.
    void install_tool(bool writes_file, int status) {
        // "${2#--file=}" strips the prefix from the second argument, so the fake relies on the
        // file argument coming second, after "--area".
        write_script(bin() / "gnome-screenshot",
                     fmt::format("printf '%s\\0' \"$@\" > '{}'\n"
                                 "{}"
                                 "exit {}\n",
                                 log().string(),
                                 writes_file ? "printf 'png' > \"${2#--file=}\"\n" : "", status));
    }

    // Turns a failed call into an error Result carrying the message text, so tests can read
    // answer.error().text.
    Result<Json> capture(TestApp& test) {
        auto [ok, value] = test.call("shelf-0", "capture_screenshot");
        if (!ok) {
            return fail(ErrorKind::other, value.get<std::string>());
        }
        return value;
    }

    TempDir tools_;
    std::optional<std::string> saved_path_;
};

TEST_F(Screenshot, AnswerFollowsTheExitStatusAndTheFile) {
    struct Case {
        bool writes_file;
        int status;
        bool path_expected;
    };
    const Case cases[] = {
        {true, 0, true},
        {false, 0, false},
        {true, 1, false},
        {false, 1, false},
    };
    for (const Case& c : cases) {
        // A fresh app for each case, so file names from earlier cases cannot get a "-1" suffix.
        SCOPED_TRACE(fmt::format("file {}, status {}", c.writes_file, c.status));
        TestApp test({.headless = {.clock_millis = kNow}});
        ASSERT_TRUE(test.start(false));
        install_tool(c.writes_file, c.status);
        const auto expected = test.temp() / "vantorelk" / fmt::format("Screenshot-{}.png", kNow);
        auto answer = capture(test);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(*answer, c.path_expected ? Json(expected.string()) : Json(nullptr));
        // A file the tool left behind stays where it is.
        EXPECT_EQ(std::filesystem::exists(expected), c.writes_file);
    }
}

TEST_F(Screenshot, NoToolOnThePathIsRejectedWithTheSystemText) {
    TestApp test;
    ASSERT_TRUE(test.start(false));
    auto answer = capture(test);
    ASSERT_FALSE(answer);
    // PATH holds only the empty bin folder, so the error is the operating system's text for a
    // missing file.
    EXPECT_EQ(answer.error().text, "No such file or directory (os error 2)");
}

TEST_F(Screenshot, PathReachesTheToolAsOneArgument) {
    TempDir root;
    // Quotes, "$HOME" and backticks in the folder name would change the path if a shell expanded
    // it. The recorded arguments show it arrives intact.
    const auto temp = root / "my \"shots\" it's $HOME `here`";
    TestApp test({.headless = {.temp_dir = temp, .clock_millis = kNow}});
    ASSERT_TRUE(test.start(false));
    install_tool(true, 0);
    const auto expected = temp / "vantorelk" / fmt::format("Screenshot-{}.png", kNow);
    auto answer = capture(test);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, Json(expected.string()));
    EXPECT_EQ(recorded_args(log()),
              (std::vector<std::string>{"--area", "--file=" + expected.string()}));
    EXPECT_EQ(read_file(expected), "png");
}

TEST_F(Screenshot, SecondCaptureInTheSameMillisecondGetsANewName) {
    TestApp test({.headless = {.clock_millis = kNow}});
    ASSERT_TRUE(test.start(false));
    install_tool(true, 0);
    const auto folder = test.temp() / "vantorelk";
    EXPECT_EQ(capture(test).value(),
              Json((folder / fmt::format("Screenshot-{}.png", kNow)).string()));
    // The clock value is the same, so the second capture gets the "-1" suffix instead of
    // overwriting the first file.
    EXPECT_EQ(capture(test).value(),
              Json((folder / fmt::format("Screenshot-{}-1.png", kNow)).string()));
}

TEST_F(Screenshot, TwoToolsRunningAtOnceInOneMillisecondGetTwoNames) {
    TestApp test({.headless = {.clock_millis = kNow}});
    ASSERT_TRUE(test.start(false));
    // Each tool writes its file only after the other has started.
    write_script(bin() / "gnome-screenshot",
                 "/bin/sleep 0.3\nprintf 'png' > \"${2#--file=}\"\nexit 0\n");
    auto first = test.desktop().deliver_command("shelf-0", "capture_screenshot", Json::object());
    auto second = test.desktop().deliver_command("shelf-0", "capture_screenshot", Json::object());
    auto ready = [](auto& answer) {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // Drives main-thread work until both futures have answers.
    ASSERT_TRUE(test.desktop().pump_until([&] { return ready(first) && ready(second); }));
    auto [first_ok, first_path] = first.get();
    auto [second_ok, second_path] = second.get();
    ASSERT_TRUE(first_ok && second_ok);
    ASSERT_TRUE(first_path.is_string() && second_path.is_string());
    EXPECT_NE(first_path, second_path);
}

TEST(FindScreenshotTool, TakesTheFirstListedToolThatIsAnExecutableFile) {
    TempDir root;
    const auto first = root / "first", second = root / "second";
    // A folder named like the tool and a non-executable "spectacle" must both be passed over.
    std::filesystem::create_directories(first / "gnome-screenshot");  // a folder
    std::filesystem::create_directories(second);
    std::ofstream(first / "spectacle") << "not executable";
    write_script(second / "scrot", "exit 0\n");
    write_script(second / "maim", "exit 0\n");
    const std::string path =
        fmt::format("relative/bin::{}:{}:/nonexistent", first.string(), second.string());
    // Both "scrot" and "maim" are executable in the second folder, and "maim" is expected, so the
    // choice follows the order of screenshot_tools().
    auto tool = find_screenshot_tool(screenshot_tools(), path);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->program, (second / "maim").string());
    EXPECT_EQ(tool->args, (std::vector<std::string>{"--select", "{file}"}));
    // A relative entry, an empty entry and a missing folder yield no tool.
    EXPECT_FALSE(find_screenshot_tool(screenshot_tools(), "relative/bin::/nonexistent"));
}

}  // namespace
}  // namespace vt::testing

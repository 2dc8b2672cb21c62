// Building the application: the services start in their order, the first failure
// ends the start with status 101, and a second launch hands over and leaves at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app_main.h"
#include "platform/common/unix_single_instance.h"
#include "tests/support/captured_reports.h"
#include "tests/support/case_names.h"
#include "tests/support/driver_process.h"
#include "tests/support/test_app.h"
#include "tests/support/wait_until.h"

namespace vt {
namespace {

using testing::DriverProcess;
using testing::TempDir;
using testing::TestApp;

const std::vector<std::string> kServiceOrder = {
    "single-instance", "drag",    "opener",          "clipboard-manager", "dialog",
    "store",           "updater", "global-shortcut", "autostart"};

TEST(ServiceRegistration, FollowsTheDocumentedOrder) {
    std::vector<std::string> names = {"single-instance"};
    for (const ServiceSlot& slot : registered_services()) {
        names.push_back(slot.name);
    }
    EXPECT_EQ(names, kServiceOrder);
}

TEST(ServiceRegistration, AllStartWhenNoneFails) {
    TestApp test;
    EXPECT_EQ(initialise_services(test.app()), std::nullopt);
    for (const std::string& name : kServiceOrder) {
        EXPECT_EQ(test.faults().calls(Fault::initialise, name), 1u) << name;
    }
}

class FailingService : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FailingService, EndsTheBuildWith101AndStartsNothingAfterIt) {
    const std::size_t position = GetParam();
    TestApp test;
    test.faults().fail_always(Fault::initialise, "it broke", kServiceOrder[position]);
    testing::CapturedReports reports;
    auto status = initialise_services(test.app());
    const std::string errors = reports.text();
    EXPECT_EQ(status, 101);
    EXPECT_THAT(errors, ::testing::HasSubstr("error building Vantorelk"));
    EXPECT_THAT(errors, ::testing::HasSubstr("it broke"));
    for (std::size_t later = position + 1; later < kServiceOrder.size(); ++later) {
        EXPECT_EQ(test.faults().calls(Fault::initialise, kServiceOrder[later]), 0u)
            << kServiceOrder[later] << " started after " << kServiceOrder[position] << " failed";
    }
}

INSTANTIATE_TEST_SUITE_P(EachPosition, FailingService,
                         ::testing::Range<std::size_t>(0, kServiceOrder.size()),
                         [](const auto& info) {
                             return vt::testing::sanitized(kServiceOrder[info.param]);
                         });

// After the loop, whichever backend ran it: the open stores saved, the instance endpoint
// removed (the next launch is the primary one), the loop's code returned; a restart on a
// backend that names no program to start again only ends.
// The clean-up stops every later archive of the process (as the exit must), so each case
// runs in a child of its own and the tests after this one can still compress.
void check_exit_clean_up() {
    for (const LoopExit exit : {LoopExit{0, false}, LoopExit{3, false}, LoopExit{4, true}}) {
        SCOPED_TRACE(exit.code);
        TestApp test({.headless = {.store_save_timer = false}});
        ASSERT_EQ(initialise_services(test.app()), std::nullopt);
        auto store = test.app().stores().open("exit.json");
        ASSERT_TRUE(store);
        (*store)->set("kept", Json(exit.code));

        EXPECT_EQ(finish_after_loop(test.app(), exit), exit.code);

        std::optional<std::filesystem::path> saved;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(test.data())) {
            if (entry.path().filename() == "exit.json") {
                saved = entry.path();
            }
        }
        ASSERT_TRUE(saved) << "the store was not saved";
        std::ifstream file(*saved);
        EXPECT_EQ(Json::parse(file).value("kept", -1), exit.code);

        UnixSingleInstanceOptions next;
        next.identifier = "com.vantorelk.app";
        next.runtime_dir = test.data().parent_path() / "instance";
        next.data_dir = [data = test.data()]() -> Result<std::filesystem::path> { return data; };
        UnixSingleInstanceGuard next_launch(std::move(next));
        auto role =
            next_launch.start(test.app(), [](App&, std::vector<std::string>, std::string) {});
        EXPECT_EQ(role, InstanceRole::primary);
        next_launch.stop();
    }
}

TEST(ExitCleanUp, SavesTheStoresRemovesTheEndpointAndEndsWithTheLoopsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            check_exit_clean_up();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<std::filesystem::path> tree(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(SecondLaunch, HandsOverAndEndsWithStatusZeroTouchingNothing) {
    TempDir root;
    std::filesystem::create_directories(root / "tmp1");
    std::filesystem::create_directories(root / "tmp2");
    const std::string data = (root / "data").string();
    DriverProcess first({"--data-dir", data, "--temp-dir", (root / "tmp1").string()});
    first.send(Json{{"id", 1}, {"window", "shelf-0"}, {"command", "drag_icon_path"}});
    ASSERT_TRUE(first.answer(1)) << "the first instance did not start";
    const auto data_before = tree(root / "data");

    DriverProcess second({"--data-dir", data, "--temp-dir", (root / "tmp2").string()});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.error_output(), "");
    EXPECT_TRUE(second.seen().empty());
    EXPECT_TRUE(std::filesystem::is_empty(root / "tmp2")) << "the second launch made files";
    EXPECT_EQ(tree(root / "data"), data_before);

    EXPECT_EQ(first.wait(), 0);
}

// Starts the driver on these folders, checks that it answers and quits with status 0,
// and gives what it wrote on standard error.
std::string run_to_quit(const std::filesystem::path& data, const std::filesystem::path& temp,
                        std::optional<uid_t> as_user) {
    DriverProcess driver({"--data-dir", data.string(), "--temp-dir", temp.string()}, std::nullopt,
                         as_user);
    driver.send(Json{{"id", 1}, {"window", "shelf-0"}, {"command", "drag_icon_path"}});
    auto answered = driver.answer(1);
    EXPECT_TRUE(answered && answered->contains("ok")) << "it did not start";
    driver.send(Json{{"id", 2}, {"control", "exit"}});
    EXPECT_EQ(driver.wait(), 0);
    return driver.error_output();
}

// The guard's own trouble with its lock file does not stop the start: the program runs,
// without receiving later launches, and says why in one line.
TEST(SecondLaunch, ALockFileThatCannotBeOpenedOnlyStopsTheHandOver) {
    namespace fs = std::filesystem;
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool foreign_file;  // else a folder in the lock's place
        std::string reason;
    };
    const Case cases[] = {
        {"a folder in its place", false, "Is a directory (os error 21)"},
        {"another user's file, left by a run under sudo", true, "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root_dir;
        const fs::path data = root_dir / "data";
        const fs::path temp = root_dir / "tmp";
        fs::create_directories(data);
        fs::create_directories(temp);
        const fs::path lock = data / "instance.lock";
        std::optional<uid_t> as_user;
        if (!c.foreign_file) {
            fs::create_directories(lock / "inside");
        } else if (root) {
            // The folders are the user's ("nobody"), the lock root's and private to root.
            std::ofstream(lock) << "";
            fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
            fs::permissions(root_dir.path(), fs::perms(0755));
            for (const fs::path& own : {data, temp}) {
                ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
            }
            as_user = kNobody;
        } else {
            std::ofstream(lock) << "";
            fs::permissions(lock, fs::perms::none);
        }
        EXPECT_EQ(run_to_quit(data, temp, as_user),
                  "Later launches will not be handed over to this one: could not open " +
                      lock.string() + ": " + c.reason + "\n");
    }
}

// A data folder the program cannot use is told as such: no store is said to be damaged,
// nothing is made or kept aside there, and the program runs on its defaults.
TEST(SecondLaunch, ADataFolderThatCannotBeUsedIsToldAsSuch) {
    namespace fs = std::filesystem;
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool foreign_folder;  // else the folder lies below a file
        std::string reason;
    };
    const Case cases[] = {
        {"below a file", false, "Not a directory (os error 20)"},
        {"another user's, left by a run under sudo", true, "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root_dir;
        const fs::path temp = root_dir / "tmp";
        fs::create_directories(temp);
        fs::path data = root_dir / "data";
        std::optional<uid_t> as_user;
        if (!c.foreign_folder) {
            std::ofstream(root_dir / "a-file") << "not a folder";
            data = root_dir / "a-file" / "data";
        } else {
            fs::create_directories(data);
            fs::permissions(data, root ? fs::perms::owner_all : fs::perms::none);
            if (root) {
                fs::permissions(root_dir.path(), fs::perms(0755));
                ASSERT_EQ(::chown(temp.c_str(), kNobody, kNobody), 0);
                as_user = kNobody;
            }
        }
        const std::string errors = run_to_quit(data, temp, as_user);
        EXPECT_THAT(errors, ::testing::HasSubstr(
                                "The store settings.json cannot be opened, so the defaults are "
                                "used: the folder " +
                                data.string() + " cannot be used: " + c.reason + "\n"));
        EXPECT_EQ(errors.find("damaged"), std::string::npos) << errors;
        if (c.foreign_folder) {
            fs::permissions(data, fs::perms::owner_all);
            EXPECT_TRUE(fs::is_empty(data));
        }
    }
}

// Lines a test (or a fuzzer) may send: each is refused with its reason, and the driver
// answers the next request as usual.
TEST(DriverRequests, MalformedLinesAreRefusedAndTheDriverGoesOn) {
    struct Case {
        std::string line;
        Json answer;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {R"({"id": 1, "command": "drag_icon_path", "args": )" + deep + "}",
         Json{{"id", nullptr}, {"error", "the request is nested deeper than 64 levels"}}},
        {"[1, 2]", Json{{"id", nullptr}, {"error", "the request is not a JSON object"}}},
        {R"({"id": 2, "window": 7, "command": "drag_icon_path"})",
         Json{{"id", 2}, {"error", "the request's window is not a text"}}},
        {R"({"id": 3, "command": ["drag_icon_path"]})",
         Json{{"id", 3}, {"error", "the request's command is not a text"}}},
    };
    TempDir root;
    DriverProcess driver({"--data-dir", (root / "data").string(), "--temp-dir", root.path()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        driver.send_line(c.line);
        auto refused = driver.next_line();
        ASSERT_TRUE(refused) << "the driver did not answer";
        EXPECT_EQ(*refused, c.answer);
    }
    driver.send(Json{{"id", 9}, {"window", "shelf-0"}, {"command", "drag_icon_path"}});
    auto answered = driver.answer(9);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->contains("ok")) << *answered;
    driver.send(Json{{"id", 10}, {"control", "exit"}});
    EXPECT_EQ(driver.wait(), 0);
}

// A quit while an archive is being written: the job is answered (it was not finished), its
// temporary archive and work folder are gone, and the quit is as quick as ever.
TEST(DriverRequests, AZipRunningAtQuitIsAnsweredAndLeavesNoArchive) {
    TempDir root;
    std::filesystem::create_directories(root / "items");
    std::vector<std::string> items;
    for (int i = 0; i < 6; ++i) {
        // Large and sparse: zeros to read and compress for many seconds, no disk used.
        items.push_back((root / "items" / ("big" + std::to_string(i))).string());
        std::ofstream(items.back()).close();
        std::filesystem::resize_file(items.back(), uint64_t{2} << 30);
    }
    const auto capture = root / "tmp" / "vantorelk";
    std::filesystem::create_directories(root / "tmp");
    DriverProcess driver(
        {"--data-dir", (root / "data").string(), "--temp-dir", (root / "tmp").string()});
    driver.send(Json{{"id", 1},
                     {"window", "shelf-0"},
                     {"command", "compress_items"},
                     {"args", {{"paths", items}}}});
    auto being_written = [&] {
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(capture, missing)) {
            if (std::filesystem::exists(entry.path() / ".vantorelk-archive.partial")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(testing::wait_until(being_written, std::chrono::seconds(20)))
        << "the archive was never started";

    driver.send(Json{{"id", 2}, {"control", "exit"}});
    auto answer = driver.answer(1, std::chrono::seconds(8));
    ASSERT_TRUE(answer) << "the zip was never answered";
    EXPECT_EQ(
        *answer,
        (Json{{"id", 1}, {"error", "the archive was not finished because the application quit"}}));
    EXPECT_EQ(driver.wait(std::chrono::seconds(8)), 0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(capture)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"drag.png"});
}

}  // namespace
}  // namespace vt

// Building the application: the services start in their order, the first failure
// ends the start with status 101, and a second launch hands over and leaves at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_main.h"
#include "tests/support/driver_process.h"
#include "tests/support/test_app.h"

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
        EXPECT_EQ(test.faults().calls("initialise", name), 1u) << name;
    }
}

class FailingService : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FailingService, EndsTheBuildWith101AndStartsNothingAfterIt) {
    const std::size_t position = GetParam();
    TestApp test;
    test.faults().fail_always("initialise", "it broke", kServiceOrder[position]);
    ::testing::internal::CaptureStderr();
    auto status = initialise_services(test.app());
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_THAT(errors, ::testing::HasSubstr("error building Vantorelk"));
    EXPECT_THAT(errors, ::testing::HasSubstr("it broke"));
    for (std::size_t later = position + 1; later < kServiceOrder.size(); ++later) {
        EXPECT_EQ(test.faults().calls("initialise", kServiceOrder[later]), 0u)
            << kServiceOrder[later] << " started after " << kServiceOrder[position] << " failed";
    }
}

INSTANTIATE_TEST_SUITE_P(EachPosition, FailingService,
                         ::testing::Range<std::size_t>(0, kServiceOrder.size()),
                         [](const auto& info) {
                             std::string name = kServiceOrder[info.param];
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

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

}  // namespace
}  // namespace vt

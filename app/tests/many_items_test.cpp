// Selections of many items through the driver, started as a desktop session starts
// programs: a soft open-file limit of 1024 and a higher hard one. Every item is held open
// for its whole transfer, so the program raises its soft limit at start.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/driver_process.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverProcess;
using testing::OpenFileLimit;
using testing::TempDir;

constexpr uint64_t kRoomyHardLimit = 16384;

// In memory where the system offers it: a move flushes every step, and ten thousand of
// them on a shared disk would make this test slow, not stronger.
fs::path memory_backed_base() {
    std::error_code error;
    return fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

std::vector<std::string> make_empty_files(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back((folder / ("IMG_" + std::to_string(i) + ".jpg")).string());
        int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << paths.back();
        ::close(fd);
    }
    return paths;
}

size_t count_in(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

class ManyItems : public ::testing::TestWithParam<int> {
  protected:
    std::unique_ptr<DriverProcess> launch(OpenFileLimit limit) {
        fs::create_directories(root_ / "tmp");
        return std::make_unique<DriverProcess>(
            std::vector<std::string>{"--data-dir", (root_ / "data").string(), "--temp-dir",
                                     (root_ / "tmp").string()},
            limit);
    }
    Json transfer(DriverProcess& driver, int id, const char* command,
                  const std::vector<std::string>& paths, const fs::path& dest) {
        driver.send(Json{{"id", id},
                         {"window", "shelf-0"},
                         {"command", command},
                         {"args", {{"paths", paths}, {"dest", dest.string()}}}});
        auto answer = driver.answer(id, 300s);
        EXPECT_TRUE(answer) << command << ": no answer";
        if (!answer) {
            return nullptr;
        }
        answer->erase("id");
        return *answer;
    }

    TempDir root_{"vantorelk-test", memory_backed_base()};
};

TEST_P(ManyItems, AreCopiedAndMovedWithASoftLimitOf1024) {
    struct rlimit current {};
    ::getrlimit(RLIMIT_NOFILE, &current);
    if (current.rlim_max < kRoomyHardLimit && ::geteuid() != 0) {
        GTEST_SKIP() << "the hard open-file limit here is " << current.rlim_max;
    }
    const int count = GetParam();
    const auto paths = make_empty_files(root_ / "src", count);
    fs::create_directories(root_ / "copies");
    fs::create_directories(root_ / "moved");
    auto driver = launch({1024, kRoomyHardLimit});

    EXPECT_EQ(transfer(*driver, 1, "copy_to", paths, root_ / "copies"), Json({{"ok", nullptr}}));
    EXPECT_EQ(count_in(root_ / "copies"), static_cast<size_t>(count));

    EXPECT_EQ(transfer(*driver, 2, "move_to", paths, root_ / "moved"), Json({{"ok", nullptr}}));
    EXPECT_EQ(count_in(root_ / "moved"), static_cast<size_t>(count));
    EXPECT_EQ(count_in(root_ / "src"), 0u);
    EXPECT_EQ(count_in(root_ / "data" / "move-journal"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Selections, ManyItems, ::testing::Values(1100, 10000),
                         [](const auto& info) { return std::to_string(info.param) + "Items"; });

// Where the hard limit itself is 1024, a larger selection is refused up front with the
// reason, and nothing is touched.
TEST(ManyItemsLimit, BeyondTheHardLimitTheSelectionIsRefusedWithTheReason) {
    TempDir root;
    const auto paths = make_empty_files(root / "src", 1100);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "dest");
    DriverProcess driver(
        {"--data-dir", (root / "data").string(), "--temp-dir", (root / "tmp").string()},
        OpenFileLimit{1024, 1024});
    driver.send(Json{{"id", 1},
                     {"window", "shelf-0"},
                     {"command", "copy_to"},
                     {"args", {{"paths", paths}, {"dest", (root / "dest").string()}}}});
    auto answer = driver.answer(1, 60s);
    ASSERT_TRUE(answer);
    const std::string text = answer->value("error", "");
    EXPECT_TRUE(
        text.starts_with("cannot transfer 1100 items at once: the system's limit on open "
                         "files leaves room for "))
        << answer->dump();
    EXPECT_EQ(count_in(root / "dest"), 0u);
    EXPECT_EQ(count_in(root / "src"), 1100u);
}

}  // namespace
}  // namespace vt

// The staging folder of a copy, and the folders inside it, are someone else's to rename while
// the copy runs (a shared destination): one of them replaced by a link to another folder at
// each step of a folder copy leaves the copy failed or whole, never ok with an entry missing,
// and nothing is written through the link. And no other user can open any copied file until
// the copy is in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

void write_box(const std::string& box, mode_t file_mode = 0644, mode_t folder_mode = 0755) {
    testing::make_folder(box, folder_mode);
    testing::write_file(box + "/a", "alpha", file_mode);
    testing::make_folder(box + "/sub", folder_mode);
    testing::write_file(box + "/sub/b", "beta", file_mode);
    testing::make_folder(box + "/sub/deeper", folder_mode);
    testing::write_file(box + "/sub/deeper/c", "gamma", file_mode);
    testing::write_file(box + "/z", std::string(100000, 'z'), file_mode);
}

bool is_real_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The staging folder in `dest`, while there is one.
std::optional<std::string> staging_in(const std::string& dest) {
    for (const auto& name : testing::names_in(dest)) {
        if (name.starts_with(kStagingPrefix) && is_real_folder(dest + "/" + name)) {
            return dest + "/" + name;
        }
    }
    return std::nullopt;
}

// How many calls a plain copy of the box makes.
int calls_of_a_copy() {
    TempDir tmp;
    write_box(tmp / "box");
    testing::make_folder(tmp / "dest");
    RecordingEnv env;
    int calls = 0;
    env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
        ++calls;
        return std::nullopt;
    };
    EXPECT_TRUE(copy_items(env, {tmp / "box"}, tmp / "dest"));
    return calls;
}

TEST(StagingSwap, AFolderOfTheStagedCopySwappedForALinkAtAnyStepNeverLosesAnEntry) {
    const int steps = calls_of_a_copy();
    ASSERT_GT(steps, 20);
    // Which folder is swapped, below the staging folder ("" for the staging folder itself).
    for (const std::string swapped_folder : {"", "/payload", "/payload/sub"}) {
        int swaps = 0;
        int landed = 0;
        int left_in_place = 0;
        for (int step = 1; step <= steps; ++step) {
            SCOPED_TRACE("the staging folder" + swapped_folder + " swapped at call " +
                         std::to_string(step));
            TempDir tmp;
            write_box(tmp / "box");
            testing::make_folder(tmp / "dest");
            testing::make_folder(tmp / "elsewhere");
            const auto original = testing::contents_of(tmp / "box");
            RecordingEnv env;
            int call = 0;
            bool swapped = false;
            env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
                if (++call != step) {
                    return std::nullopt;
                }
                auto staging = staging_in(tmp / "dest");
                if (staging && is_real_folder(*staging + swapped_folder)) {
                    const std::string folder = *staging + swapped_folder;
                    EXPECT_EQ(::rename(folder.c_str(), (tmp / "aside").c_str()), 0);
                    EXPECT_EQ(::symlink((tmp / "elsewhere").c_str(), folder.c_str()), 0);
                    swapped = true;
                }
                return std::nullopt;
            };
            auto done = copy_items(env, {tmp / "box"}, tmp / "dest");
            swaps += swapped ? 1 : 0;
            EXPECT_TRUE(testing::names_in(tmp / "elsewhere").empty());
            if (done) {
                ++landed;
                EXPECT_EQ(testing::contents_of(tmp / "dest/box"), original);
                continue;
            }
            // Failed before it was put in place: nothing at the target, and what the copy had
            // made went with it, wherever it was moved. Or found changed once it was in place
            // (swapped just before the rename) and said to be left there.
            const std::string& text = done.error().text;
            if (text.find(kChangedInPlaceText) != std::string::npos ||
                text.find(kNotPutInPlaceText) != std::string::npos) {
                ++left_in_place;
                continue;
            }
            EXPECT_FALSE(testing::exists(tmp / "dest/box")) << text;
            if (swapped_folder.empty() && testing::exists(tmp / "aside")) {
                EXPECT_TRUE(testing::names_in(tmp / "aside").empty()) << text;
            }
        }
        EXPECT_GT(swaps, 10) << swapped_folder;
        std::printf(
            "staging folder%s swapped at %d of %d calls: %d copies landed whole, %d "
            "failed once in place, the rest failed before\n",
            swapped_folder.c_str(), swaps, steps, landed, left_in_place);
    }
}

// A team folder that every user may write (0777, not sticky), and a copy whose items are
// readable by all at the source: at every call of the copy, another user can open none of the
// files of the copy in progress (anything under the destination but the finished item).
TEST(StagingPrivacy, AnotherUserOpensNoFileOfACopyInProgress) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    write_box(tmp / "box", 0644, 0755);
    testing::write_file(tmp / "single", "single", 0644);
    testing::make_folder(tmp / "dest", 0777);
    const mode_t umask_before = ::umask(022);
    RecordingEnv env;
    int probes = 0;
    int probed_files = 0;
    std::vector<std::string> opened;
    env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
        // Every file under the destination as root sees it, but the finished items.
        std::vector<std::string> files;
        std::function<void(const std::string&)> walk = [&](const std::string& folder) {
            for (const auto& name : testing::names_in(folder)) {
                const std::string path = folder + "/" + name;
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0) {
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    walk(path);
                } else if (S_ISREG(st.st_mode)) {
                    files.push_back(path);
                }
            }
        };
        for (const auto& name : testing::names_in(tmp / "dest")) {
            if (name.starts_with(kStagingPrefix)) {
                walk(tmp / ("dest/" + name));
            }
        }
        if (files.empty()) {
            return std::nullopt;
        }
        ++probes;
        probed_files += static_cast<int>(files.size());
        auto readable = testing::run_unprivileged([&] {
            int count = 0;
            for (const auto& file : files) {
                int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
                if (fd >= 0) {
                    ::close(fd);
                    ++count;
                }
            }
            return count;
        });
        EXPECT_TRUE(readable.has_value());
        if (readable && *readable > 0) {
            opened.push_back(files.front() + " and " + std::to_string(*readable - 1) + " more");
        }
        return std::nullopt;
    };
    auto done = copy_items(env, {tmp / "box", tmp / "single"}, tmp / "dest");
    ::umask(umask_before);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_GT(probes, 10);
    EXPECT_TRUE(opened.empty()) << opened.size() << " of " << probes
                                << " moments, the first: " << opened.front();
    // In place, the copy has its source's modes.
    EXPECT_EQ(testing::mode_of(tmp / "dest/box/sub/b"), 0644u);
    EXPECT_EQ(testing::mode_of(tmp / "dest/box/sub"), 0755u);
    EXPECT_EQ(testing::mode_of(tmp / "dest/single"), 0644u);
    std::printf("%d moments probed, %d files tried as another user\n", probes, probed_files);
}

}  // namespace
}  // namespace vt::transfer

// Copies and moves onto real FUSE file systems whose rename cannot refuse a taken name:
// an NTFS image mounted with ntfs-3g, and a folder mounted again with bindfs. Each test
// skips when its mount cannot be made here (no /dev/fuse, no tool, no permission).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/move.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Hides the command's output and errors and returns true only when the shell reports exit status
// 0, so a missing tool counts as a failure that leads to a skip.
bool run_quietly(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

// Each test runs on a freshly made FUSE volume named by the parameter; destinations and journals
// sit under mnt, while source files sit under home on the ordinary file system.
class MountedVolume : public ::testing::TestWithParam<std::string> {
  protected:
    // GTEST_SKIP in SetUp stops the test before its body runs, so no test body needs its own check
    // for a missing device, tool or permission.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse";
        }
        testing::make_folder(tmp / "mnt");
        testing::make_folder(tmp / "home");
        const std::string mount_point = tmp / "mnt";
        if (GetParam() == "ntfs-3g") {
            const std::string image = tmp / "volume.img";
            // A 16 MiB image file is formatted as NTFS and mounted at mnt; if any step fails, the
            // test skips.
            if (!run_quietly("truncate -s 16M " + image) ||
                !run_quietly("mkntfs -q -F -f " + image) ||
                !run_quietly("ntfs-3g " + image + " " + mount_point)) {
                GTEST_SKIP() << "cannot make or mount an NTFS image here";
            }
        } else {
            testing::make_folder(tmp / "backing");
            if (!run_quietly("bindfs " + (tmp / "backing").string() + " " + mount_point)) {
                GTEST_SKIP() << "cannot mount with bindfs here";
            }
        }
        // Set only after a mount succeeded, so TearDown never tries to unmount a folder that was
        // never mounted.
        mounted_ = true;
        // Both folders are made on the mounted volume, so the destination and the journal live on
        // the file system under test.
        testing::make_folder(volume("dest"));
        testing::make_folder(volume("data"));
    }
    void TearDown() override {
        // A lazy unmount is the fallback when fusermount fails, so the mount does not outlive the
        // test.
        if (mounted_ && !run_quietly("fusermount -u " + (tmp / "mnt").string())) {
            run_quietly("umount -l " + (tmp / "mnt").string());
        }
    }
    std::string volume(const std::string& name) const { return tmp / ("mnt/" + name); }

    TempDir tmp;
    bool mounted_ = false;
};

TEST_P(MountedVolume, FilesAreCopiedThereWithARecordBesideThem) {
    testing::write_file(tmp / "home/report.txt", "report", 0640);
    testing::write_file(tmp / "home/notes.txt", "notes");
    const std::string journal = volume("data/copy-journal");
    RecordingEnv env;
    auto copied =
        copy_items(env, {tmp / "home/report.txt", tmp / "home/notes.txt"}, volume("dest"), journal);
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(testing::read_file(volume("dest/report.txt")), "report");
    EXPECT_EQ(testing::read_file(volume("dest/notes.txt")), "notes");
    EXPECT_EQ(testing::names_in(volume("dest")),
              (std::vector<std::string>{"notes.txt", "report.txt"}));
    // gtest evaluates the streamed front() only when the expectation fails, which is exactly when
    // reports is not empty.
    EXPECT_TRUE(env.reports.empty()) << env.reports.front();

    // Nothing is replaced: a second copy of the same file is refused, the first one kept.
    testing::make_folder(tmp / "home/other");
    testing::write_file(tmp / "home/other/report.txt", "other");
    // A second copy goes through the system environment with no journal; the name already taken at
    // the destination makes it fail, and the first file's contents stay.
    auto again = copy_items(system_env(), {tmp / "home/other/report.txt"}, volume("dest"));
    EXPECT_FALSE(again);
    EXPECT_EQ(testing::read_file(volume("dest/report.txt")), "report");
}

TEST_P(MountedVolume, AFolderIsCopiedOrRefusedWithTheReason) {
    testing::make_folder(tmp / "home/album");
    testing::write_file(tmp / "home/album/a.jpg", "a");
    auto copied = copy_items(system_env(), {tmp / "home/album"}, volume("dest"));
    // Either outcome is accepted, depending on the file system; a refusal must carry
    // kCannotFinalizeText and leave the destination empty.
    if (copied) {
        EXPECT_EQ(testing::read_file(volume("dest/album/a.jpg")), "a");
        return;  // this file system renames folders without replacing
    }
    EXPECT_EQ(copied.error().text, "could not copy " + (tmp / "home/album").string() + ": " +
                                       std::string(kCannotFinalizeText));
    EXPECT_EQ(testing::names_in(volume("dest")), std::vector<std::string>{});
}

// A move inside the volume, with the move journal on it too (a data folder there).
TEST_P(MountedVolume, AFileIsMovedWithinItWithItsJournalThere) {
    testing::make_folder(volume("pictures"));
    testing::write_file(volume("pictures/IMG_1.jpg"), "one");
    const std::string journal = volume("data/move-journal");
    // The source, the destination and the journal folder are all on the volume, so this move never
    // crosses volumes.
    auto moved = move_items(system_env(), {volume("pictures/IMG_1.jpg")}, volume("dest"), journal);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(testing::read_file(volume("dest/IMG_1.jpg")), "one");
    EXPECT_TRUE(testing::names_in(volume("pictures")).empty());
    // An empty journal folder shows the journal was removed once the move finished.
    EXPECT_TRUE(testing::names_in(journal).empty());
}

// The name generator gives each instance a name of letters only, since gtest parameter names may
// not contain the hyphen in ntfs-3g.
INSTANTIATE_TEST_SUITE_P(Fuse, MountedVolume, ::testing::Values("ntfs-3g", "bindfs"),
                         [](const auto& info) {
                             return info.param == "ntfs-3g" ? std::string("Ntfs3g")
                                                            : std::string("Bindfs");
                         });

}  // namespace
}  // namespace vt::transfer

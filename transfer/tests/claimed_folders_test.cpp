// Folders put in place on file systems whose rename cannot refuse a taken name (ntfs-3g as
// Debian mounts NTFS drives, NFS, most FUSE file systems): the name is claimed by an empty
// folder and the folder renamed over that claim. Copies and moves land whole, a taken name
// is left as it is and refused, and a kill between the claim and the rename leaves nothing
// after the next start.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fuse_mount.h"
#include "transfer/copy.h"
#include "transfer/copy_journal.h"
#include "transfer/move.h"
#include "transfer/recovery.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void write_album(const std::string& folder) {
    testing::make_folder(folder);
    testing::write_file(folder + "/a.jpg", "a");
    testing::make_folder(folder + "/trip");
    testing::write_file(folder + "/trip/b.jpg", std::string(70000, 'b'));
}

// A volume without a rename that refuses a taken name, mounted at tmp/mnt.
class ClaimedVolume : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        testing::make_folder(tmp / "mnt");
        testing::make_folder(tmp / "home");
        if (GetParam() == "ntfs-3g") {
            if (::access("/dev/fuse", R_OK | W_OK) != 0) {
                GTEST_SKIP() << "no /dev/fuse";
            }
            const std::string image = tmp / "volume.img";
            if (!run_quietly("truncate -s 16M " + image) ||
                !run_quietly("mkntfs -q -F -f " + image) ||
                !run_quietly("ntfs-3g " + image + " " + (tmp / "mnt").string())) {
                GTEST_SKIP() << "cannot make or mount an NTFS image here";
            }
            ntfs_mounted_ = true;
        } else {
            testing::make_folder(tmp / "backing");
            vt::testing::FuseFaults faults;
            faults.no_noreplace = true;
            auto mounted = vt::testing::FuseMount::mount(tmp / "backing", tmp / "mnt", faults);
            if (!mounted) {
                GTEST_SKIP() << mounted.error();
            }
            fuse_.emplace(std::move(*mounted));
        }
        testing::make_folder(volume("dest"));
    }
    void TearDown() override {
        fuse_.reset();
        if (ntfs_mounted_ && !run_quietly("fusermount -u " + (tmp / "mnt").string())) {
            run_quietly("umount -l " + (tmp / "mnt").string());
        }
    }
    std::string volume(const std::string& name) const { return tmp / ("mnt/" + name); }
    bool same_tree(const std::string& one, const std::string& other) const {
        return run_quietly("diff -r " + one + " " + other);
    }

    TempDir tmp;
    std::optional<vt::testing::FuseMount> fuse_;
    bool ntfs_mounted_ = false;
};

TEST_P(ClaimedVolume, AFolderIsCopiedAndMovedThereWhole) {
    write_album(tmp / "home/album");
    auto copied = copy_items(system_env(), {tmp / "home/album"}, volume("dest"));
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_TRUE(same_tree(tmp / "home/album", volume("dest/album")));
    EXPECT_EQ(testing::names_in(volume("dest")), std::vector<std::string>{"album"});

    // Within the volume, with its journal there too.
    testing::make_folder(volume("pictures"));
    write_album(volume("pictures/holiday"));
    const ino_t inode = testing::inode_of(volume("pictures/holiday"));
    RecordingEnv env;
    auto moved =
        move_items(env, {volume("pictures/holiday")}, volume("dest"), volume("data/move-journal"));
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_TRUE(same_tree(tmp / "home/album", volume("dest/holiday")));
    EXPECT_EQ(testing::inode_of(volume("dest/holiday")), inode);
    EXPECT_TRUE(testing::names_in(volume("pictures")).empty());
    EXPECT_TRUE(testing::names_in(volume("data/move-journal")).empty());
    EXPECT_TRUE(env.reports.empty()) << env.reports.front();
}

TEST_P(ClaimedVolume, ATakenNameIsLeftAsItIsAndRefused) {
    write_album(tmp / "home/album");
    testing::make_folder(volume("pictures"));
    write_album(volume("pictures/album"));
    for (const bool taken_by_folder : {true, false}) {
        SCOPED_TRACE(taken_by_folder ? "a folder with a file in it" : "a file");
        const std::string taken = volume("dest/album");
        if (taken_by_folder) {
            testing::make_folder(taken);
            testing::write_file(taken + "/mine.txt", "mine");
        } else {
            testing::write_file(taken, "mine");
        }
        const auto before = testing::contents_of(volume("dest"));
        auto copied = copy_items(system_env(), {tmp / "home/album"}, volume("dest"));
        EXPECT_FALSE(copied);
        auto moved =
            move_items(system_env(), {volume("pictures/album")}, volume("dest"), tmp / "journals");
        EXPECT_FALSE(moved);
        EXPECT_EQ(testing::contents_of(volume("dest")), before);
        EXPECT_TRUE(same_tree(tmp / "home/album", volume("pictures/album")));
        EXPECT_EQ(testing::names_in(volume("pictures")), std::vector<std::string>{"album"});
        testing::remove_all(taken);
    }
}

// Killed at every change of a folder's move within the volume and of a folder's copy onto it
// (every write of its journal or record, every mkdir and every rename of the claim's way),
// then started again: the folder is in exactly one place, no empty folder is left under its
// name, nothing is reported hidden, and the move or copy tried again succeeds. On ntfs-3g
// every folder shows mode 0777, so a claim cannot be told by its mode.
TEST_P(ClaimedVolume, AKillAtAnyStepThenAStartLeavesNoClaimAndTheRetrySucceeds) {
    const std::string journals = tmp / "journals";
    write_album(tmp / "home/album");
    for (const bool move : {true, false}) {
        int kill_points = 0;
        for (int kill_at = 1;; ++kill_at) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + " killed at change " +
                         std::to_string(kill_at));
            testing::remove_all(volume("dest"));
            testing::remove_all(volume("pictures"));
            testing::remove_all(journals);
            testing::make_folder(volume("dest"));
            testing::make_folder(volume("pictures"));
            write_album(volume("pictures/album"));
            const std::string source =
                move ? volume("pictures/album") : (tmp / "home/album").string();
            auto run = [&](Env& env) {
                return move ? move_items(env, {source}, volume("dest"), journals)
                            : copy_items(env, {source}, volume("dest"), journals);
            };
            auto end = testing::run_killed_at(kill_at, false, [&](Env& env) { (void)run(env); });
            RecordingEnv env;
            ASSERT_TRUE(recover_interrupted_moves(env, journals));
            ASSERT_TRUE(recover_interrupted_copies(env, journals));
            EXPECT_TRUE(env.reports.empty()) << env.reports.front();
            EXPECT_TRUE(env.told_user.empty()) << env.told_user.front();
            const auto in_dest = testing::names_in(volume("dest"));
            const auto in_pictures = testing::names_in(volume("pictures"));
            const std::vector<std::string> album = {"album"};
            EXPECT_TRUE(in_dest.empty() || in_dest == album);
            EXPECT_TRUE(in_pictures.empty() || in_pictures == album);
            if (move) {
                EXPECT_EQ(in_dest.size() + in_pictures.size(), 1u);
            } else {
                EXPECT_EQ(in_pictures, album);
            }
            // Whole wherever it is: an empty claim would differ.
            for (const auto& at : {volume("dest/album"), volume("pictures/album")}) {
                if (testing::exists(at)) {
                    EXPECT_TRUE(same_tree(tmp / "home/album", at)) << at;
                }
            }
            if (in_dest.empty()) {
                auto again = run(system_env());
                EXPECT_TRUE(again) << again.error().text;
                EXPECT_TRUE(same_tree(tmp / "home/album", volume("dest/album")));
            }
            if (end == testing::RunEnd::completed) {
                break;
            }
            ++kill_points;
        }
        EXPECT_GT(kill_points, 10);
        std::printf("%s onto a volume whose renames cannot refuse: killed at %d points\n",
                    move ? "move" : "copy", kill_points);
    }
}

INSTANTIATE_TEST_SUITE_P(Fuse, ClaimedVolume, ::testing::Values("ntfs-3g", "no-noreplace"),
                         [](const auto& info) {
                             return info.param == "ntfs-3g" ? std::string("Ntfs3g")
                                                            : std::string("NoNoReplace");
                         });

// Killed at every change of a folder's copy and move where renames cannot refuse a taken
// name, then started again: the folder is in exactly one place, whole, and no claim, staging
// folder, container or journal is left.
TEST(ClaimedFolders, AKillAtAnyStepLeavesNothingAfterTheNextStart) {
    for (const bool move : {false, true}) {
        int kill_points = 0;
        for (int kill_at = 1;; ++kill_at) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + " killed at change " +
                         std::to_string(kill_at));
            TempDir tmp;
            testing::make_folder(tmp / "src");
            testing::make_folder(tmp / "dest");
            write_album(tmp / "src/album");
            const auto contents = testing::contents_of(tmp / "src/album");
            const std::string journals = tmp / "journals";
            auto end = testing::run_killed_at(
                kill_at, false,
                [&](Env& env) {
                    if (move) {
                        (void)move_items(env, {tmp / "src/album"}, tmp / "dest", journals);
                    } else {
                        (void)copy_items(env, {tmp / "src/album"}, tmp / "dest", journals);
                    }
                },
                true);
            if (end == testing::RunEnd::killed) {
                ++kill_points;
                RecordingEnv env;
                ASSERT_TRUE(move ? recover_interrupted_moves(env, journals)
                                 : recover_interrupted_copies(env, journals));
                EXPECT_TRUE(env.reports.empty()) << env.reports.front();
            }
            const auto in_dest = testing::names_in(tmp / "dest");
            const auto in_src = testing::names_in(tmp / "src");
            if (move) {
                // Home, or at its target: never both, never a claim beside it.
                EXPECT_EQ(in_src.size() + in_dest.size(), 1u);
                const std::string at = in_src.empty() ? tmp / "dest/album" : tmp / "src/album";
                EXPECT_TRUE(testing::contents_of(at) == contents) << at;
            } else {
                EXPECT_EQ(in_src, std::vector<std::string>{"album"});
                EXPECT_TRUE(in_dest.empty() || in_dest == std::vector<std::string>{"album"});
                if (!in_dest.empty()) {
                    EXPECT_TRUE(testing::contents_of(tmp / "dest/album") == contents);
                }
            }
            if (testing::exists(journals)) {
                EXPECT_TRUE(testing::names_in(journals).empty());
            }
            if (end == testing::RunEnd::completed) {
                break;
            }
        }
        EXPECT_GT(kill_points, 10);
        std::printf("%s of a folder without a rename that refuses: killed at %d points\n",
                    move ? "move" : "copy", kill_points);
    }
}

}  // namespace
}  // namespace vt::transfer

// A destination that does not tell apart names differing only in case (NTFS mounted with
// ignore_case, FAT, exFAT): a clash is named with both names, and nothing is replaced.

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fuse_mount.h"
#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The source, with a file and a folder whose names clash only in case there, and the
// destination holding README.txt; copies of Readme.txt and of the folder are refused naming
// both names, and nothing there is replaced.
void expect_clashes_named(const TempDir& tmp, const std::string& mount_point,
                          const std::function<void()>& unmount) {
    testing::make_folder(tmp / "src");
    testing::write_file(tmp / "src/Readme.txt", "mine");
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/README.txt", "upper");
    testing::write_file(tmp / "src/box/Readme.txt", "mixed");
    testing::write_file(mount_point + "/README.txt", "theirs");

    auto single = copy_items(system_env(), {tmp / "src/Readme.txt"}, mount_point);
    auto box = copy_items(system_env(), {tmp / "src/box"}, mount_point);
    const std::string kept = testing::read_file(mount_point + "/README.txt");
    const auto names = testing::names_in(mount_point);
    unmount();

    ASSERT_FALSE(single);
    EXPECT_NE(single.error().text.find(" already exists, and the destination does not tell it "
                                       "apart from " +
                                       mount_point +
                                       "/Readme.txt: their names differ only in "
                                       "case"),
              std::string::npos)
        << single.error().text;
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().text, "could not copy " + (tmp / "src/box").string() +
                                    ": could not create the copy of " +
                                    (tmp / "src/box/Readme.txt").string() + ": " +
                                    (tmp / "src/box/README.txt").string() +
                                    " is copied there already, and the destination does not "
                                    "tell apart names that differ only in case");
    EXPECT_EQ(kept, "theirs");
    EXPECT_EQ(names.size(), 1u);
}

TEST(CaseClash, OnNtfsMountedToIgnoreCase) {
    TempDir tmp;
    const std::string mount_point = tmp / "mnt";
    testing::make_folder(mount_point);
    const std::string image = tmp / "volume.img";
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !run_quietly("truncate -s 16M " + image) ||
        !run_quietly("mkntfs -q -F -f " + image) ||
        !run_quietly("lowntfs-3g -o ignore_case " + image + " " + mount_point)) {
        GTEST_SKIP() << "cannot mount an NTFS image that ignores case here";
    }
    expect_clashes_named(tmp, mount_point, [&] {
        if (!run_quietly("fusermount -u " + mount_point)) {
            run_quietly("umount -l " + mount_point);
        }
    });
}

// Names that keep their case but are found whatever their case, as on exFAT.
TEST(CaseClash, OnAVolumeThatKeepsCaseButIgnoresIt) {
    TempDir tmp;
    testing::make_folder(tmp / "backing");
    testing::make_folder(tmp / "mnt");
    vt::testing::FuseFaults faults;
    faults.case_insensitive = true;
    auto mount = vt::testing::FuseMount::mount(tmp / "backing", tmp / "mnt", faults);
    if (!mount) {
        GTEST_SKIP() << mount.error();
    }
    expect_clashes_named(tmp, mount->mount_point().string(), [&] { mount->unmount(); });
}

}  // namespace
}  // namespace vt::transfer

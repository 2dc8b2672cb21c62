// Destinations whose file system keeps no modes (FAT and exFAT, also over FUSE): a copy lands
// with what the file system gives, as cp -r leaves it, still verified by its contents.

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fuse_mount.h"
#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

TEST(ModelessDestination, CopiesLandWithWhatTheFileSystemGives) {
    struct Case {
        const char* what;
        vt::testing::FuseFaults faults;
    };
    vt::testing::FuseFaults no_chmod_at_all;
    no_chmod_at_all.chmod_error = ENOSYS;
    vt::testing::FuseFaults refused;
    refused.chmod_error = EPERM;
    vt::testing::FuseFaults exfat_like;
    exfat_like.no_chmod = true;
    for (const Case& c :
         {Case{"no chmod at all", no_chmod_at_all}, Case{"every chmod refused", refused},
          Case{"modes ignored, set-ID bits refused", exfat_like}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        testing::make_folder(tmp / "backing");
        testing::make_folder(tmp / "mnt");
        testing::make_folder(tmp / "src");
        testing::write_file(tmp / "src/tool", "#!/bin/sh\n", 04755);
        testing::make_folder(tmp / "src/album");
        testing::write_file(tmp / "src/album/a.jpg", std::string(9000, 'a'), 0640);
        testing::make_folder(tmp / "src/album/locked", 0555);
        auto mount = vt::testing::FuseMount::mount(tmp / "backing", tmp / "mnt", c.faults);
        if (!mount) {
            GTEST_SKIP() << mount.error();
        }
        auto done = copy_items(system_env(), {tmp / "src/tool", tmp / "src/album"},
                               mount->mount_point().string());
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::read_file((mount->mount_point() / "tool").string()), "#!/bin/sh\n");
        EXPECT_EQ(testing::read_file((mount->mount_point() / "album/a.jpg").string()),
                  std::string(9000, 'a'));
        EXPECT_TRUE(testing::exists((mount->mount_point() / "album/locked").string()));
        EXPECT_EQ(testing::names_in(mount->mount_point().string()),
                  (std::vector<std::string>{"album", "tool"}));
    }
}

}  // namespace
}  // namespace vt::transfer

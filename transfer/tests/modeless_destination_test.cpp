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

// A volume that keeps no modes (reads 0777, ignores permission bits, refuses set-ID bits)
// takes the copy with what it gives. One that keeps the modes items are made with but refuses
// every change (EPERM, or no chmod at all) would leave the copy as private as it was staged,
// 0600 and 0700, where cp -r gives the source's modes: that copy is refused with the volume's
// reason and nothing is left at the target.
TEST(ModelessDestination, CopiesLandWithWhatTheFileSystemGivesOrAreRefused) {
    struct Case {
        const char* what;
        vt::testing::FuseFaults faults;
        int refusal;  // 0: copied
    };
    const Case cases[] = {
        {"no chmod at all", {.chmod_error = ENOSYS}, ENOSYS},
        {"every chmod refused", {.chmod_error = EPERM}, EPERM},
        {"modes ignored, set-ID bits refused", {.no_chmod = true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        testing::make_folder(tmp / "backing");
        testing::make_folder(tmp / "mnt");
        testing::make_folder(tmp / "src");
        testing::write_file(tmp / "src/tool", "#!/bin/sh\n", 04755);
        testing::make_folder(tmp / "src/album");
        testing::write_file(tmp / "src/album/a.jpg", std::string(9000, 'a'), 0644);
        testing::make_folder(tmp / "src/album/locked", 0555);
        auto mount = vt::testing::FuseMount::mount(tmp / "backing", tmp / "mnt", c.faults);
        if (!mount) {
            GTEST_SKIP() << mount.error();
        }
        const std::string volume = mount->mount_point().string();
        for (const char* name : {"tool", "album"}) {
            SCOPED_TRACE(name);
            const std::string source = tmp / ("src/" + std::string(name));
            auto done = copy_items(system_env(), {source}, volume);
            if (c.refusal != 0) {
                ASSERT_FALSE(done)
                    << "copied with modes " << std::oct << testing::mode_of(volume + "/" + name);
                EXPECT_TRUE(done.error().text.starts_with("could not copy " + source + ": "))
                    << done.error().text;
                EXPECT_TRUE(done.error().text.ends_with(testing::errno_error(c.refusal).text))
                    << done.error().text;
                EXPECT_TRUE(testing::names_in(volume).empty());
                continue;
            }
            ASSERT_TRUE(done) << done.error().text;
        }
        if (c.refusal != 0) {
            continue;
        }
        EXPECT_EQ(testing::read_file(volume + "/tool"), "#!/bin/sh\n");
        EXPECT_EQ(testing::read_file(volume + "/album/a.jpg"), std::string(9000, 'a'));
        EXPECT_TRUE(testing::exists(volume + "/album/locked"));
        EXPECT_EQ(testing::names_in(volume), (std::vector<std::string>{"album", "tool"}));
    }
}

}  // namespace
}  // namespace vt::transfer

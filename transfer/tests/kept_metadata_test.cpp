// What a copy keeps of its source beyond the contents: the permission bits, but no set-user-ID
// or set-group-ID bit on a copy that has another owner or group than its source.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

void own_as(const std::string& path, uid_t user, gid_t group, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // after chown, which clears set-ID bits
}

TEST(KeptMetadata, SetIdBitsGoWhereTheCopyHasAnotherOwnerOrGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own items as another user";
    }
    struct Case {
        const char* what;
        uid_t user;
        gid_t group;
        mode_t file_mode, folder_mode;
        mode_t copied_file_mode, copied_folder_mode;
    };
    const uid_t me = ::geteuid();
    const gid_t my_group = ::getegid();
    for (const Case& c : {
             Case{"another user's", kOtherUser, kOtherGroup, 06755, 02777, 0755, 0777},
             Case{"another group's", me, kOtherGroup, 06755, 02775, 04755, 0775},
             Case{"the user's own", me, my_group, 06755, 02775, 06755, 02775},
         }) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ::chmod(tmp.path().c_str(), 0755);
        testing::make_folder(tmp / "dest");
        testing::write_file(tmp / "tool", "#!/bin/sh\n");
        own_as(tmp / "tool", c.user, c.group, c.file_mode);
        testing::make_folder(tmp / "shared");
        testing::write_file(tmp / "shared/run", "#!/bin/sh\n");
        own_as(tmp / "shared/run", c.user, c.group, c.file_mode);
        own_as(tmp / "shared", c.user, c.group, c.folder_mode);
        auto done = copy_items(system_env(), {tmp / "tool", tmp / "shared"}, tmp / "dest");
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::mode_of(tmp / "dest/tool"), c.copied_file_mode);
        EXPECT_EQ(testing::mode_of(tmp / "dest/shared"), c.copied_folder_mode);
        EXPECT_EQ(testing::mode_of(tmp / "dest/shared/run"), c.copied_file_mode);
    }
}

}  // namespace
}  // namespace vt::transfer

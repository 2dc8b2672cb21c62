// What a copy keeps of its source beyond the contents: the permission bits, but no set-user-ID
// or set-group-ID bit on a copy that has another owner or group than its source; access-control
// lists, and where the destination cannot hold them, no group access the list denied.

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
             Case{"the user's, another group's", me, kOtherGroup, 06755, 02775, 0755, 0775},
             Case{"another user's, the user's group", kOtherUser, my_group, 06755, 03775, 0755,
                  01775},
             Case{"the user's own", me, my_group, 06755, 02775, 06755, 02775},
             Case{"the user's own, sticky", me, my_group, 07755, 03775, 07755, 03775},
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

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The lists as getfacl prints them, without the header that names the path.
std::string lists_of(const std::string& path) {
    std::string out;
    FILE* pipe = ::popen(("getfacl -c -n " + path + " 2>&1").c_str(), "r");
    if (!pipe) {
        return "(getfacl failed)";
    }
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) {
        out += chunk.data();
    }
    ::pclose(pipe);
    return out;
}

// A private file shared with one other user, and a folder that gives that user access to
// everything made in it.
void write_listed(const std::string& folder) {
    testing::write_file(folder + "/private", "private", 0600);
    ASSERT_TRUE(run_quietly("setfacl -m u:65534:r " + folder + "/private"));
    testing::make_folder(folder + "/shared", 0750);
    testing::write_file(folder + "/shared/inner", "inner", 0640);
    ASSERT_TRUE(run_quietly("setfacl -m u:65534:rx -d -m u:65534:rx " + folder + "/shared"));
}

TEST(KeptMetadata, AccessControlListsAreKept) {
    TempDir tmp;
    testing::make_folder(tmp / "src");
    testing::make_folder(tmp / "dest");
    write_listed(tmp / "src");
    if (lists_of(tmp / "src/private").find("user:65534:r--") == std::string::npos) {
        GTEST_SKIP() << "this file system keeps no access-control lists";
    }
    auto done = copy_items(system_env(), {tmp / "src/private", tmp / "src/shared"}, tmp / "dest");
    ASSERT_TRUE(done) << done.error().text;
    for (const char* item : {"private", "shared", "shared/inner"}) {
        EXPECT_EQ(lists_of(tmp / ("dest/" + std::string(item))),
                  lists_of(tmp / ("src/" + std::string(item))))
            << item;
    }
    EXPECT_EQ(testing::mode_of(tmp / "dest/private"), 0640u);  // the mask, as at the source
}

// The list calls go through the environment like every other call: each one failing fails
// the copy with its error and leaves nothing at the target.
TEST(KeptMetadata, AFailedListCallFailsTheCopyAndLeavesNothing) {
    TempDir tmp;
    testing::make_folder(tmp / "src");
    testing::make_folder(tmp / "dest");
    write_listed(tmp / "src");
    if (lists_of(tmp / "src/private").find("user:65534:r--") == std::string::npos) {
        GTEST_SKIP() << "this file system keeps no access-control lists";
    }
    const std::string eio = testing::errno_error(EIO).text;
    struct Case {
        const char* op;
        const char* item;
        std::string expected;  // after "could not copy <item>: "
    };
    const Case cases[] = {
        {"fgetxattr", "private", "could not read its access-control list: " + eio},
        {"acl_get", "private", "could not read its access-control list: " + eio},
        {"acl_set", "private", "could not set the access-control list of the copy: " + eio},
        {"acl_get", "shared", "could not read its access-control list: " + eio},
        {"acl_set", "shared", "could not set the access-control list of the copy: " + eio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " on " + c.item);
        testing::RecordingEnv env;
        bool failed = false;
        env.before = [&](const testing::RecordingEnv::Call& call) -> std::optional<Error> {
            if (failed || call.op != c.op) {
                return std::nullopt;
            }
            failed = true;
            return testing::errno_error(EIO);
        };
        const std::string source = tmp / ("src/" + std::string(c.item));
        auto done = copy_items(env, {source}, tmp / "dest");
        ASSERT_TRUE(failed);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "could not copy " + source + ": " + c.expected);
        EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
    }
}

// A destination mounted without extended attributes, so without lists: the copy of a private
// file that the list shares with one user is not readable by the group.
TEST(KeptMetadata, WithoutListsTheGroupGetsOnlyWhatItsEntryAllowed) {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "needs root and /dev/fuse to mount a destination without lists";
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    testing::make_folder(tmp / "src");
    testing::make_folder(tmp / "backing", 0755);
    testing::make_folder(tmp / "mnt", 0755);
    write_listed(tmp / "src");
    ASSERT_EQ(::chown((tmp / "src/private").c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod((tmp / "src/private").c_str(), 0640), 0);  // group bits: the mask
    ASSERT_TRUE(run_quietly("setfacl -m g::-,u:65534:r " + (tmp / "src/private").string()));
    if (!run_quietly("bindfs --xattr-none " + (tmp / "backing").string() + " " +
                     (tmp / "mnt").string())) {
        GTEST_SKIP() << "cannot mount with bindfs here";
    }
    auto done = copy_items(system_env(), {tmp / "src/private"}, tmp / "mnt");
    const std::string copy = tmp / "mnt/private";
    const mode_t copied_mode = testing::exists(copy) ? testing::mode_of(copy) : 0;
    auto readable_by_another_user = testing::run_unprivileged([&] {
        int fd = ::open(copy.c_str(), O_RDONLY);
        return fd >= 0 ? 1 : 0;
    });
    if (!run_quietly("fusermount -u " + (tmp / "mnt").string())) {
        run_quietly("umount -l " + (tmp / "mnt").string());
    }
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(copied_mode, 0600u);
    EXPECT_EQ(readable_by_another_user, 0);
}

// A source item moved, replaced or gone just as the copy reads it (a folder's access-control
// lists, a folder's listing, a file's opening) is a source that changed, told as every other
// change during the copy; nothing is left at the destination.
TEST(KeptMetadata, AnItemGoneWhileTheCopyReadsItIsASourceThatChanged) {
    struct Case {
        const char* what;
        const char* item;  // inside src
        const char* op;    // the first such call on it, once the copy has begun
        enum { moved, replaced, not_found } happens;
        const char* reason = "contents or metadata changed during the transfer";
    };
    for (const Case& c : {
             Case{"the selected folder moved", "box", "open", Case::moved},
             Case{"the selected folder replaced", "box", "open", Case::replaced,
                  "filesystem identity differs"},
             Case{"a folder inside moved", "box/inner", "open", Case::moved},
             Case{"a folder inside replaced", "box/inner", "open", Case::replaced},
             Case{"a folder inside gone", "box/inner", "open", Case::not_found},
             Case{"a folder inside moved before its listing", "box/inner", "list", Case::moved},
             Case{"a file inside moved", "box/a", "open", Case::moved},
         }) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "dest");
        testing::make_folder(tmp / "src/box");
        testing::write_file(tmp / "src/box/a", "a");
        testing::make_folder(tmp / "src/box/inner");
        testing::write_file(tmp / "src/box/inner/b", "b");
        const std::string item = tmp / ("src/" + std::string(c.item));
        const std::string box = tmp / "src/box";
        testing::RecordingEnv env;
        bool copying = false;
        bool acted = false;
        env.before = [&](const testing::RecordingEnv::Call& call) -> std::optional<Error> {
            copying = copying || call.op == "mkdir";
            if (!copying || acted || call.op != c.op || call.path != item) {
                return std::nullopt;
            }
            acted = true;
            if (c.happens == Case::not_found) {
                return testing::errno_error(ENOENT);
            }
            EXPECT_EQ(::rename(item.c_str(), (item + "-elsewhere").c_str()), 0);
            if (c.happens == Case::replaced) {
                EXPECT_EQ(::mkdir(item.c_str(), 0755), 0);
            }
            return std::nullopt;
        };
        auto done = copy_items(env, {box}, tmp / "dest");
        EXPECT_TRUE(acted);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "could not copy " + box +
                                         ": source changed while the transfer was running (" + box +
                                         "): " + c.reason);
        EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
    }
}

}  // namespace
}  // namespace vt::transfer

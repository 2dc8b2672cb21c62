/*
 * Tests the durable file-system helpers through RecordingEnv, which logs every system call as an
 * op and a path and can fail any call from its before hook with a chosen errno. Each test checks
 * two things: what ends up on disk, and the order of the logged calls, mainly the fsync calls
 * picked out by flushed_folders. rename_no_clobber must report one of three outcomes (renamed,
 * error, or unsupported) and must never overwrite or copy. create_dir_all_durable, flush_folder
 * and sync_rename_parents are checked for which folders they flush and in what order. UniqueFolder
 * is checked for its naming, its mode, its give-up limit and its removal on destruction.
 */
#include "transfer/durable.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "transfer/paths.h"
#include "transfer/tests/test_support.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Paths of fsync calls in the order they were made, with repeats kept, so retries and duplicate
// flushes show up in the list.
std::vector<std::string> flushed_folders(const RecordingEnv& env) {
    std::vector<std::string> folders;
    for (const auto& call : env.calls) {
        if (call.op == "fsync") {
            folders.push_back(call.path);
        }
    }
    return folders;
}

TEST(RenameNoClobber, NeverReplacesAndSortsFailures) {
    TempDir tmp;
    testing::write_file(tmp / "a", "a");
    testing::write_file(tmp / "b", "b");
    testing::make_folder(tmp / "d");

    // A taken name is a plain error, never unsupported. A file target reports EEXIST and a folder
    // target reports already_exists, and both originals keep their contents.
    auto onto_file = rename_no_clobber(system_env(), tmp / "a", tmp / "b");
    EXPECT_EQ(onto_file.kind, RenameOutcome::Kind::error);
    EXPECT_EQ(onto_file.error.os_code, EEXIST);
    auto onto_folder = rename_no_clobber(system_env(), tmp / "a", tmp / "d");
    EXPECT_EQ(onto_folder.kind, RenameOutcome::Kind::error);
    EXPECT_EQ(onto_folder.error.kind, ErrorKind::already_exists);
    EXPECT_EQ(testing::read_file(tmp / "a"), "a");
    EXPECT_EQ(testing::read_file(tmp / "b"), "b");

    auto gone = rename_no_clobber(system_env(), tmp / "missing", tmp / "c");
    EXPECT_EQ(gone.kind, RenameOutcome::Kind::error);
    EXPECT_EQ(gone.error.text, "No such file or directory (os error 2)");

    EXPECT_TRUE(rename_no_clobber(system_env(), tmp / "a", tmp / "c").renamed());
    EXPECT_TRUE(testing::exists(tmp / "c"));
    EXPECT_FALSE(testing::exists(tmp / "a"));

    // A name with an embedded NUL byte cannot reach the system call. In either position the
    // outcome is unsupported, not an error.
    const std::string nul = std::string("x") + '\0';
    EXPECT_TRUE(rename_no_clobber(system_env(), tmp / nul, tmp / "e").unsupported());
    EXPECT_TRUE(rename_no_clobber(system_env(), tmp / "c", tmp / nul).unsupported());
}

// Across devices the outcome must be unsupported with EXDEV, leaving the source in place and
// nothing at the target. Copying is then left to the caller. Skipped when /dev/shm shares a device
// with the temporary folder.
TEST(RenameNoClobber, AcrossVolumesIsUnsupportedNeverACopy) {
    TempDir here;
    TempDir there("vantorelk-test", "/dev/shm");
    if (testing::device_of(here.path()) == testing::device_of(there.path())) {
        GTEST_SKIP() << "/dev/shm is on the same volume";
    }
    testing::write_file(here / "a", "a");
    auto outcome = rename_no_clobber(system_env(), here / "a", there / "a");
    EXPECT_TRUE(outcome.unsupported());
    EXPECT_EQ(outcome.error.os_code, EXDEV);
    EXPECT_TRUE(testing::exists(here / "a"));
    EXPECT_FALSE(testing::exists(there / "a"));
}

TEST(RenameNoClobber, SystemsWithoutTheCallOrHardLinksAreUnsupported) {
    TempDir tmp;
    testing::write_file(tmp / "a", "a");
    // Twelve pairs of rename and link failures. Each one must give unsupported carrying the
    // rename's code, not the link's, and must change nothing on disk.
    for (int code : {EINVAL, ENOSYS, EOPNOTSUPP, EXDEV}) {
        for (int link_code : {EPERM, EOPNOTSUPP, EMLINK}) {
            RecordingEnv env;
            env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
                if (call.op == "rename") {
                    return testing::errno_error(code);
                }
                if (call.op == "link") {
                    return testing::errno_error(link_code);
                }
                return std::nullopt;
            };
            auto outcome = rename_no_clobber(env, tmp / "a", tmp / "b");
            EXPECT_TRUE(outcome.unsupported()) << code << " " << link_code;
            EXPECT_EQ(outcome.error.os_code, code);
            EXPECT_EQ(testing::read_file(tmp / "a"), "a");
            EXPECT_FALSE(testing::exists(tmp / "b"));
        }
    }
    // Every call fails with EACCES, the rename included, and a permission failure is an error, not
    // unsupported.
    RecordingEnv denied;
    denied.before = [](const RecordingEnv::Call&) -> std::optional<Error> {
        return testing::errno_error(EACCES);
    };
    EXPECT_EQ(rename_no_clobber(denied, tmp / "a", tmp / "b").kind, RenameOutcome::Kind::error);
}

// A file system whose rename cannot refuse a taken name (FUSE, NFS): a file gets its new
// name by a hard link, which refuses a taken name too, and the old name goes; a folder,
// which takes no hard links, is unsupported.
TEST(RenameNoClobber, WithoutTheFlagAFileIsLinkedThenUnlinked) {
    TempDir tmp;
    // A fresh environment for each call, so no hook state carries over. EINVAL on both rename and
    // replace forces the hard-link path.
    auto refusing_rename = [] {
        auto env = std::make_unique<RecordingEnv>();
        env->before = [](const RecordingEnv::Call& call) -> std::optional<Error> {
            // Nor a rename over a claimed name, for a folder.
            return call.op == "rename" || call.op == "replace"
                       ? std::optional(testing::errno_error(EINVAL))
                       : std::nullopt;
        };
        return env;
    };
    testing::write_file(tmp / "a", "a");
    const ino_t inode = testing::inode_of(tmp / "a");
    auto env = refusing_rename();
    EXPECT_TRUE(rename_no_clobber(*env, tmp / "a", tmp / "b").renamed());
    EXPECT_FALSE(testing::exists(tmp / "a"));
    // The same inode shows that b is the original file under a new name, not a copy.
    EXPECT_EQ(testing::inode_of(tmp / "b"), inode);

    testing::write_file(tmp / "c", "c");
    // The hard link also refuses a taken name. The result is EEXIST and neither file changes.
    auto taken = rename_no_clobber(*refusing_rename(), tmp / "c", tmp / "b");
    EXPECT_EQ(taken.kind, RenameOutcome::Kind::error);
    EXPECT_EQ(taken.error.os_code, EEXIST);
    EXPECT_EQ(testing::read_file(tmp / "b"), "a");
    EXPECT_EQ(testing::read_file(tmp / "c"), "c");

    auto gone = rename_no_clobber(*refusing_rename(), tmp / "missing", tmp / "d");
    EXPECT_EQ(gone.kind, RenameOutcome::Kind::error);
    EXPECT_EQ(gone.error.os_code, ENOENT);

    testing::make_folder(tmp / "folder");
    // A folder cannot be hard-linked, so the outcome is unsupported and carries the rename's
    // EINVAL.
    auto folder = rename_no_clobber(*refusing_rename(), tmp / "folder", tmp / "moved");
    EXPECT_TRUE(folder.unsupported());
    EXPECT_EQ(folder.error.os_code, EINVAL);
    EXPECT_TRUE(testing::exists(tmp / "folder"));
    EXPECT_FALSE(testing::exists(tmp / "moved"));
}

TEST(CreateDirAllDurable, FlushesFromTheLeafUpToTheRootEveryTime) {
    TempDir tmp;
    const std::string leaf = tmp / "x/y/z";
    // Expected flush order: the leaf, then each parent up to the temporary folder, then every
    // ancestor of it up to "/".
    std::vector<std::string> expected = {leaf, tmp / "x/y", tmp / "x", tmp.path()};
    for (auto parent = parent_of(tmp.path().string()); parent; parent = parent_of(*parent)) {
        expected.push_back(*parent);
    }
    ASSERT_EQ(expected.back(), "/");
    // The second run finds every folder already present and must still flush the same folders in
    // the same order.
    for (int run = 0; run < 2; ++run) {  // creating, then everything already there
        RecordingEnv env;
        ASSERT_TRUE(create_dir_all_durable(env, leaf));
        struct stat st;
        ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(flushed_folders(env), expected) << "run " << run;
    }
}

TEST(CreateDirAllDurable, AFileInTheWayOrAFailedFlushIsReturned) {
    TempDir tmp;
    testing::write_file(tmp / "file", "");
    auto blocked = create_dir_all_durable(system_env(), tmp / "file/sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text, "Not a directory (os error 20)");

    RecordingEnv env;
    env.before = [](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "fsync") {
            return testing::errno_error(EIO);
        }
        return std::nullopt;
    };
    // A failed flush is returned even though the folder was already made, and the folder stays.
    auto unflushed = create_dir_all_durable(env, tmp / "made");
    ASSERT_FALSE(unflushed);
    EXPECT_EQ(unflushed.error().text, "Input/output error (os error 5)");
    EXPECT_TRUE(testing::exists(tmp / "made"));  // nothing is undone
}

TEST(FlushFolder, RepeatsAnInterruptedFlush) {
    TempDir tmp;
    RecordingEnv env;
    int interruptions = 2;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // The first two fsync calls fail with EINTR. The third one succeeds, so three flushes are
        // logged.
        if (call.op == "fsync" && interruptions-- > 0) {
            return testing::errno_error(EINTR);
        }
        return std::nullopt;
    };
    EXPECT_TRUE(flush_folder(env, tmp.path()));
    EXPECT_EQ(flushed_folders(env).size(), 3u);
    // The folder is closed once, after the last retry.
    EXPECT_EQ(env.call_texts(false).back(), "close " + tmp.path().string());
}

// A shared parent is flushed only once. Distinct parents are flushed target first, then source.
TEST(SyncRenameParents, TargetParentFirstAndOneFolderOnce) {
    RecordingEnv same;
    ASSERT_TRUE(sync_rename_parents(same, "/tmp/a", "/tmp/b"));
    EXPECT_EQ(flushed_folders(same), (std::vector<std::string>{"/tmp"}));

    TempDir tmp;
    testing::make_folder(tmp / "from");
    testing::make_folder(tmp / "to");
    RecordingEnv two;
    ASSERT_TRUE(sync_rename_parents(two, tmp / "from/x", tmp / "to/x"));
    EXPECT_EQ(flushed_folders(two), (std::vector<std::string>{tmp / "to", tmp / "from"}));
}

TEST(UniqueFolder, NameModeAndRemovalUnlessReleased) {
    TempDir tmp;
    // umask 022 makes the expected mode 0755. The old mask is restored before the test ends.
    mode_t old_mask = ::umask(022);
    std::string kept;
    {
        auto folder = UniqueFolder::create(system_env(), tmp.path(), ".vantorelk-");
        ASSERT_TRUE(folder) << folder.error().text;
        std::string name = *file_name_of(folder->path());
        // 17 characters: the 11-character prefix followed by six letters or digits.
        ASSERT_EQ(name.size(), 17u);
        EXPECT_EQ(name.substr(0, 11), ".vantorelk-");
        for (char c : name.substr(11)) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(testing::mode_of(folder->path()), 0755u);  // 0777 less the mask
        testing::make_folder(folder->path() + "/inner");
        testing::write_file(folder->path() + "/inner/file", "x");
        kept = folder->path();
    }
    // Destruction removes the folder together with its nested contents. After release, destruction
    // leaves the folder in place.
    EXPECT_FALSE(testing::exists(kept));
    {
        auto folder = UniqueFolder::create(system_env(), tmp.path(), ".vantorelk-move-");
        ASSERT_TRUE(folder);
        folder->release();
        kept = folder->path();
    }
    ::umask(old_mask);
    EXPECT_TRUE(testing::exists(kept));
}

TEST(UniqueFolder, GivesUpAfterEveryNameIsTakenAndReportsOtherFailures) {
    TempDir tmp;
    RecordingEnv taken;
    int attempts = 0;
    // Every mkdir reports EEXIST, so creation gives up after exactly 65,536 attempts and names the
    // parent folder in its message.
    taken.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op != "mkdir") {
            return std::nullopt;
        }
        ++attempts;
        return testing::errno_error(EEXIST);
    };
    auto full = UniqueFolder::create(taken, tmp.path(), ".vantorelk-");
    ASSERT_FALSE(full);
    EXPECT_EQ(attempts, 65536);
    EXPECT_EQ(full.error().text,
              "too many temporary files exist at path \"" + tmp.path().string() + "\"");

    // A missing parent is not a taken name: the error is not_found at the attempted path, with the
    // prefix still visible in the quoted path.
    auto missing = UniqueFolder::create(system_env(), tmp / "nope", ".vantorelk-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_TRUE(missing.error().text.starts_with(
        "No such file or directory (os error 2) at path \"" + (tmp / "nope/.vantorelk-").string()));
    EXPECT_TRUE(missing.error().text.ends_with("\""));
}

}  // namespace
}  // namespace vt::transfer

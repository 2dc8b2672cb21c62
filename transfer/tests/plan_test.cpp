/*
 * Runs plan_transfer against a real temporary tree. It checks each refusal with its exact text in
 * checking order, normalized targets under the resolved destination, retained handles and identity
 * checks, permission failures as an unprivileged user, nested selections, the open-file limit and
 * bind-mount aliases. Cases that need a changed process state (a lowered limit or a new mount
 * namespace) run in a forked child and report back through its exit code, so the test process
 * keeps its own limits and mounts. Descriptor counts are compared before and after so that a
 * refusal cannot leave descriptors open.
 */
#include "transfer/plan.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "transfer/paths.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// holds, so only the difference between two calls means anything. It returns 0 without /proc, and
// then the leak checks cannot fail.
int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// SetUp gives each refusal something to trip on: names in src and other that differ only by ASCII
// or Unicode case, a file and a dangling link in dest whose names match the top-level "taken" and
// "dangling", and a symlink to plain.
class PlanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "src/sub");
        testing::write_file(tmp / "src/Report.txt", "one");
        testing::make_folder(tmp / "other");
        testing::write_file(tmp / "other/report.txt", "two");
        testing::write_file(tmp / "other/\xC3\x89T\xC3\x89", "three");
        testing::write_file(tmp / "other/\xC3\xA9t\xC3\xA9", "four");
        testing::make_folder(tmp / "dest");
        testing::write_file(tmp / "dest/taken", "");
        ::symlink("nowhere", (tmp / "dest/dangling").c_str());
        testing::write_file(tmp / "taken", "");
        testing::write_file(tmp / "dangling", "");
        testing::write_file(tmp / "plain", "x");
        ::symlink((tmp / "plain").c_str(), (tmp / "link").c_str());
    }

    // Reduces a plan to its error text, or to "(planned)" on success, so that every case compares
    // one string.
    std::string refusal(const std::vector<std::string>& paths, const std::string& destination) {
        auto plan = plan_transfer(system_env(), paths, destination);
        if (plan) {
            return "(planned)";
        }
        return plan.error().text;
    }

    TempDir tmp;
};

// The refusals in the order planning checks them, each with its exact text.
TEST_F(PlanTest, RefusalsInOrder) {
    const std::string t = tmp.path();
    // std::string keeps the embedded NUL, so planning sees the full path and must refuse it by
    // text rather than cut it at the NUL.
    const std::string nul_path = t + "/src/a" + std::string(1, '\0') + "b";
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::string destination;
        std::string text;
    };
    // Each case passes all earlier checks so that it reaches the one it names; for example, the
    // missing-source case uses the existing dest folder so the destination checks pass first.
    const std::vector<Case> cases = {
        {"nothing selected", {}, t + "/missing", "nothing selected"},
        {"destination unavailable",
         {t + "/plain"},
         t + "/missing",
         "destination is unavailable: No such file or directory (os error 2)"},
        {"destination not a folder", {t + "/plain"}, t + "/plain", "destination is not a folder"},
        {"missing source",
         {t + "/nope"},
         t + "/dest",
         t + "/nope: No such file or directory (os error 2)"},
        {"symbolic link",
         {t + "/link"},
         t + "/dest",
         t + "/link: symbolic links are not supported"},
        {"no file name (..)", {t + "/src/.."}, t + "/dest", t + "/src/.. has no file name"},
        {"no file name (/)", {"/"}, t + "/dest", "/ has no file name"},
        {"into itself", {t + "/src"}, t + "/src", "cannot copy or move " + t + "/src into itself"},
        {"into its subfolder",
         {t + "/src/"},
         t + "/src/sub",
         "cannot copy or move " + t + "/src/ into itself"},
        {"into its own folder", {t + "/src"}, t, t + "/src already exists"},
        {"target exists", {t + "/taken"}, t + "/dest", t + "/dest/taken already exists"},
        {"dangling link at target",
         {t + "/dangling"},
         t + "/dest",
         t + "/dest/dangling already exists"},
        {"duplicate by case",
         {t + "/src/Report.txt", t + "/other/report.txt"},
         t + "/dest",
         "multiple selected items would create " + t + "/dest/report.txt"},
        {"duplicate by Unicode case",
         {t + "/other/\xC3\x89T\xC3\x89", t + "/other/\xC3\xA9t\xC3\xA9"},
         t + "/dest",
         "multiple selected items would create " + t + "/dest/\xC3\xA9t\xC3\xA9"},
        {"folder then its file",
         {t + "/src", t + "/src/Report.txt"},
         t + "/dest",
         "cannot transfer " + t + "/src and " + t +
             "/src/Report.txt together because one contains the other"},
        {"file then its folder",
         {t + "/src/Report.txt", t + "/src"},
         t + "/dest",
         "cannot transfer " + t + "/src/Report.txt and " + t +
             "/src together because one contains the other"},
        {"NUL in a path",
         {nul_path},
         t + "/dest",
         nul_path + ": file name contained an unexpected NUL byte"},
        {"NUL in the destination",
         {t + "/plain"},
         t + "/de" + std::string(1, '\0') + "st",
         "destination is unavailable: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refusals must close whatever planning opened; an equal count afterwards shows that
        // nothing was left open.
        int before = open_descriptor_count();
        EXPECT_EQ(refusal(c.paths, c.destination), c.text);
        EXPECT_EQ(open_descriptor_count(), before) << "descriptors left open";
    }
}

// The destination is reached through a symlink and the first source ends in "/./"; the plan must
// hold src and dest/src, not the link or the dots.
TEST_F(PlanTest, PinsSourcesUnderTheCanonicalDestination) {
    ::symlink((tmp / "dest").c_str(), (tmp / "dest-link").c_str());
    auto plan = plan_transfer(system_env(), {tmp / "src/./", tmp / "plain"}, tmp / "dest-link");
    ASSERT_TRUE(plan) << plan.error().text;
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ((*plan)[0].source, tmp / "src");
    EXPECT_EQ((*plan)[0].target, tmp / "dest/src");
    EXPECT_TRUE((*plan)[0].is_folder);
    EXPECT_EQ((*plan)[1].target, tmp / "dest/plain");
    EXPECT_FALSE((*plan)[1].is_folder);
    // The handle retained at planning time must name the same inode and device as the source file.
    EXPECT_EQ((*plan)[1].handle.inode(), testing::inode_of(tmp / "plain"));
    EXPECT_EQ((*plan)[1].handle.device(), static_cast<int64_t>(testing::device_of(tmp / "plain")));
}

// Opening a FIFO for reading can block until a writer appears, so this test returns only if
// planning does not wait on the pipe.
TEST_F(PlanTest, NamedPipePlansAsAFileWithoutWaiting) {
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
    auto plan = plan_transfer(system_env(), {tmp / "pipe"}, tmp / "dest");
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_FALSE((*plan)[0].is_folder);
}

TEST_F(PlanTest, VerifyIdentityCatchesReplacedAndRemovedSources) {
    auto plan = plan_transfer(system_env(), {tmp / "plain"}, tmp / "dest");
    ASSERT_TRUE(plan) << plan.error().text;
    const auto& item = (*plan)[0];
    EXPECT_TRUE(
        verify_identity(system_env(), item.handle.device(), item.handle.inode(), item.source));

    // Renaming the file away and writing a new one keeps the path but gives it a new inode, so the
    // stored identity no longer matches.
    ASSERT_EQ(::rename((tmp / "plain").c_str(), (tmp / "plain.old").c_str()), 0);
    testing::write_file(tmp / "plain", "x");
    auto replaced =
        verify_identity(system_env(), item.handle.device(), item.handle.inode(), item.source);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text, "source changed while the transfer was running (" +
                                         (tmp / "plain").string() +
                                         "): filesystem identity differs");
    EXPECT_EQ(replaced.error().kind, ErrorKind::other);

    ::unlink((tmp / "plain").c_str());
    auto removed =
        verify_identity(system_env(), item.handle.device(), item.handle.inode(), item.source);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text, "source changed while the transfer was running (" +
                                        (tmp / "plain").string() +
                                        "): No such file or directory (os error 2)");
    EXPECT_EQ(removed.error().kind, ErrorKind::other);
}

// As root every open succeeds; these run as "nobody".
TEST(PlanPermissions, UnreadableSourceAndUnsearchableDestination) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    // Mode 0000 makes the file unreadable to anyone but root, so retaining it must fail.
    testing::write_file(tmp / "secret", "x", 0000);
    // Mode 0666 lacks the search bit, so no name inside closed can be looked up.
    testing::make_folder(tmp / "closed", 0666);
    testing::make_folder(tmp / "dest", 0777);
    // Each failed check returns its own code; an empty status means privileges could not be
    // dropped.
    auto status = testing::run_unprivileged([&] {
        auto unreadable = plan_transfer(system_env(), {tmp / "secret"}, tmp / "dest");
        if (unreadable ||
            unreadable.error().text != "could not retain " + (tmp / "secret").string() +
                                           " for transfer: Permission denied (os error "
                                           "13)") {
            return 1;
        }
        // Written as the unprivileged user, which dest's mode 0777 allows, so the source itself is
        // readable.
        testing::write_file(tmp / "dest/mine", "x");
        auto hidden = plan_transfer(system_env(), {tmp / "dest/mine"}, tmp / "closed");
        if (hidden || hidden.error().text != "could not inspect destination " +
                                                 (tmp / "closed/mine").string() +
                                                 ": Permission denied (os error 13)") {
            return 2;
        }
        return 0;
    });
    if (!status) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(*status, 0);
}

// Random selections from a small tree of distinct names: the pair reported is the first one
// in list order that a test of every pair finds.
TEST_F(PlanTest, NestedSelectionsNameTheFirstPairInListOrder) {
    // "n/a" and "n/ab" share a string prefix, so a prefix comparison would wrongly nest "n/ab/f"
    // under "n/a".
    const std::vector<std::string> tree = {"n",      "n/a", "n/a/b", "n/a/b/c",
                                           "n/a/bb", "n/d", "n/d/e", "n/ab",
                                           "n/ab/f", "n/g", "n/a/h", "n/ab/i"};
    for (const std::string& path : tree) {
        // These three leaves are files; every other name is a folder, so both folder-and-file and
        // folder-and-folder nestings occur.
        if (path == "n/a/b/c" || path == "n/ab/f" || path == "n/ab/i") {
            testing::write_file(tmp / path, "x");
        } else {
            testing::make_folder(tmp / path);
        }
    }
    // A fixed seed makes the 300 selections the same on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> picked = tree;
        std::ranges::shuffle(picked, random);
        // Keeps between 1 and all 12 names, in shuffled order.
        picked.resize(1 + random() % picked.size());
        std::vector<std::string> paths;
        for (const auto& path : picked) {
            paths.push_back(tmp / path);
        }
        std::string expected = "(planned)";
        // Reference answer: the smallest i, then the first later j nested with it; the outer loop
        // stops once a pair is found, and the break ends the inner one.
        for (size_t i = 0; i < paths.size() && expected == "(planned)"; ++i) {
            for (size_t j = i + 1; j < paths.size(); ++j) {
                if (is_inside_or_equal(paths[i], paths[j]) ||
                    is_inside_or_equal(paths[j], paths[i])) {
                    expected = "cannot transfer " + paths[i] + " and " + paths[j] +
                               " together because one contains the other";
                    break;
                }
            }
        }
        SCOPED_TRACE(::testing::PrintToString(picked));
        EXPECT_EQ(refusal(paths, tmp / "dest"), expected);
    }
}

// Runs body in a child process; its exit status.
int in_child(const std::function<int()>& body) {
    // Flushes stdio buffers first so that the child does not write the parent's pending output a
    // second time.
    std::fflush(nullptr);
    pid_t child = ::fork();
    // The child leaves with _exit, skipping atexit handlers and destructors that belong to the
    // parent's state.
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which no body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child whose soft and hard open-file limits are `limit`.
int with_open_file_limit(rlim_t limit, const std::function<int()>& body) {
    return in_child([&] {
        struct rlimit lowered {
            limit, limit
        };
        // Returns 100 when the limit cannot be set, which is apart from the body's own codes.
        return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0 ? body() : 100;
    });
}

// Every item is held open for the whole run: a selection the limit cannot hold is refused
// before anything is opened, with the room there is; one that fits is planned.
TEST_F(PlanTest, SelectionsBeyondTheOpenFileLimitAreRefusedUpFront) {
    testing::make_folder(tmp / "many");
    std::vector<std::string> paths;
    // 1100 files, more than the limit of 1024 descriptors can hold if each item stays open.
    for (int i = 0; i < 1100; ++i) {
        paths.push_back(tmp / ("many/IMG_" + std::to_string(i) + ".jpg"));
        testing::write_file(paths.back(), "");
    }
    // 900 items must fit, so a refusal of them would mean the reserve is too large.
    const std::vector<std::string> fits(paths.begin(), paths.begin() + 900);
    int status = with_open_file_limit(1024, [&] {
        int before = open_descriptor_count();
        auto refused = plan_transfer(system_env(), paths, tmp / "dest");
        if (refused) {
            return 1;
        }
        const std::string start =
            "cannot transfer 1100 items at once: the system's limit on "
            "open files leaves room for ";
        const std::string end = "; transfer them in smaller groups or inside a folder";
        const std::string& text = refused.error().text;
        if (!text.starts_with(start) || !text.ends_with(end)) {
            std::fprintf(stderr, "refusal: %s\n", text.c_str());
            return 2;
        }
        // std::stoi reads the leading digits of the remaining text and stops at the ';'.
        int room = std::stoi(text.substr(start.size()));
        // The reported room must be at least 900 and at most 960, the limit less a reserve of 64,
        // and the refusal must have opened nothing.
        if (room < 900 || room > 1024 - 64 || open_descriptor_count() != before) {
            std::fprintf(stderr, "room %d\n", room);
            return 3;
        }
        return plan_transfer(system_env(), fits, tmp / "dest") ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

// A bind mount shows a folder at a second path: a copy into that alias is a copy into the
// folder itself, found by the identities of the destination's folders, not by the paths.
TEST_F(PlanTest, AFolderIsNotCopiedIntoABindMountedAliasOfItself) {
    testing::make_folder(tmp / "alias");
    int status = in_child([&] {
        // A mount namespace needs privilege; without it, a new user namespace together with one is
        // tried. Code 77 means skip.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return 77;
        }
        // Making every mount private keeps the bind mount from spreading outside the child's
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((tmp / "src").c_str(), (tmp / "alias").c_str(), nullptr, MS_BIND, nullptr) !=
                0) {
            return 77;
        }
        // Through the bind mount, alias/sub is src/sub itself, so only the folder identities
        // reveal that src would be copied into itself.
        auto refused = plan_transfer(system_env(), {tmp / "src"}, tmp / "alias/sub");
        if (refused) {
            return 1;
        }
        if (refused.error().text !=
            "cannot copy or move " + (tmp / "src").string() + " into itself") {
            std::fprintf(stderr, "%s\n", refused.error().text.c_str());
            return 2;
        }
        // A file of that folder is no folder: it may go to the alias's subfolder.
        return plan_transfer(system_env(), {tmp / "src/Report.txt"}, tmp / "alias/sub") ? 0 : 3;
    });
    if (status == 77) {
        GTEST_SKIP() << "cannot make a bind mount here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::transfer

// Folders without their owner's write bit (read-only media, caches, shares) are copied and
// moved by their owner like any other, and keep their modes; a move killed at any step leaves
// the folder with its own mode after the next start.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/copy_journal.h"
#include "transfer/move.h"
#include "transfer/recovery.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

void write_read_only(const std::string& folder, mode_t mode) {
    testing::make_folder(folder, 0755);
    testing::write_file(folder + "/file", "file", 0444);
    testing::make_folder(folder + "/sub", 0755);
    testing::write_file(folder + "/sub/inner", "inner", 0644);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

TEST(ReadOnlyFolders, CopiedAndMovedByTheirOwnerWithTheirModes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the transfers as another user, which needs root";
    }
    for (const mode_t mode : {0555, 0500}) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + " of a folder with mode 0" +
                         std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                         std::to_string(mode & 7));
            TempDir tmp;
            ::chmod(tmp.path().c_str(), 0755);
            testing::make_folder(tmp / "home", 0755);
            testing::make_folder(tmp / "home/src", 0755);
            testing::make_folder(tmp / "home/dest", 0755);
            testing::make_folder(tmp / "home/app", 0755);
            write_read_only(tmp / "home/src/ro", mode);
            const auto contents = testing::contents_of(tmp / "home/src/ro");
            const ino_t inode = testing::inode_of(tmp / "home/src/ro");
            ASSERT_EQ(std::system(("chown -R 65534:65534 " + (tmp / "home").string()).c_str()), 0);
            const std::string answer = tmp / "answer";
            auto ran = testing::run_unprivileged([&] {
                auto done =
                    move ? move_items(system_env(), {tmp / "home/src/ro"}, tmp / "home/dest",
                                      tmp / "home/app/move-journal")
                         : copy_items(system_env(), {tmp / "home/src/ro"}, tmp / "home/dest");
                std::ofstream(answer) << (done ? "" : done.error().text);
                return done ? 0 : 1;
            });
            ASSERT_TRUE(ran.has_value());
            EXPECT_EQ(*ran, 0) << testing::read_file(answer);
            EXPECT_EQ(testing::mode_of(tmp / "home/dest/ro"), mode);
            ::chmod((tmp / "home/dest/ro").c_str(), 0755);
            EXPECT_EQ(testing::contents_of(tmp / "home/dest/ro"), contents);
            if (move) {
                EXPECT_EQ(testing::inode_of(tmp / "home/dest/ro"), inode);
                EXPECT_EQ(testing::names_in(tmp / "home/src"), std::vector<std::string>{});
                EXPECT_EQ(testing::names_in(tmp / "home/app/move-journal"),
                          std::vector<std::string>{});
            } else {
                EXPECT_EQ(testing::mode_of(tmp / "home/src/ro"), mode);
                EXPECT_EQ(testing::names_in(tmp / "home/dest"), std::vector<std::string>{"ro"});
            }
        }
    }
}

// A read-only folder "src/ro" beside an empty "dest", the transfer run by `transfer` and
// killed at each of its changes in turn, then the next start's recovery by `recover` (which
// reports nothing), until a run completes; `check` looks at what is left after each.
void kill_at_every_change(
    const char* what, const std::function<void(Env&, const TempDir&, const std::string&)>& transfer,
    const std::function<Status(Env&, const std::string&)>& recover,
    const std::function<void(const TempDir&, ino_t)>& check) {
    int kill_points = 0;
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at change " + std::to_string(kill_at));
        TempDir tmp;
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "dest");
        write_read_only(tmp / "src/ro", 0555);
        const ino_t inode = testing::inode_of(tmp / "src/ro");
        const std::string journals = tmp / "journals";
        auto end =
            testing::run_killed_at(kill_at, false, [&](Env& env) { transfer(env, tmp, journals); });
        if (end == testing::RunEnd::killed) {
            ++kill_points;
            testing::RecordingEnv env;
            ASSERT_TRUE(recover(env, journals));
            EXPECT_TRUE(env.reports.empty()) << env.reports.front();
        }
        check(tmp, inode);
        EXPECT_TRUE(testing::names_in(journals).empty());
        if (end == testing::RunEnd::completed) {
            break;
        }
    }
    EXPECT_GT(kill_points, 10);
    std::printf("read-only folder %s killed at %d points, each recovered\n", what, kill_points);
}

TEST(ReadOnlyFolders, AMoveKilledAtAnyStepLeavesTheFolderWithItsOwnMode) {
    kill_at_every_change(
        "move",
        [](Env& env, const TempDir& tmp, const std::string& journals) {
            (void)move_items(env, {tmp / "src/ro"}, tmp / "dest", journals);
        },
        [](Env& env, const std::string& journals) {
            return recover_interrupted_moves(env, journals);
        },
        [](const TempDir& tmp, ino_t inode) {
            const bool home = testing::exists(tmp / "src/ro");
            const std::string at = home ? tmp / "src/ro" : tmp / "dest/ro";
            ASSERT_TRUE(testing::exists(at));
            EXPECT_EQ(testing::inode_of(at), inode);
            EXPECT_EQ(testing::mode_of(at), 0555u);
        });
}

// The same for a copy: a kill between the rename that puts the copy's top folder in place and
// the change that gives it its own bits is put right by the next start.
TEST(ReadOnlyFolders, ACopyKilledAtAnyStepLeavesItsCopyWithItsOwnModeAfterTheNextStart) {
    kill_at_every_change(
        "copy",
        [](Env& env, const TempDir& tmp, const std::string& journals) {
            (void)copy_items(env, {tmp / "src/ro"}, tmp / "dest", journals);
        },
        [](Env& env, const std::string& journals) {
            return recover_interrupted_copies(env, journals);
        },
        [](const TempDir& tmp, ino_t) {
            if (testing::exists(tmp / "dest/ro")) {
                EXPECT_EQ(testing::mode_of(tmp / "dest/ro"), 0555u);
            }
        });
}

// A read-only folder's move whose last flush fails still finishes: the folder has its own bits
// back when the move answers, and its journal stays for the next start, which leaves it so.
TEST(ReadOnlyFolders, AMoveWhoseLastFlushFailsAnswersWithTheFolderItsOwnMode) {
    TempDir tmp;
    testing::make_folder(tmp / "src");
    testing::make_folder(tmp / "dest");
    write_read_only(tmp / "src/ro", 0555);
    const std::string journals = tmp / "journals";
    testing::RecordingEnv env;
    bool arrived = false;
    bool failed = false;
    env.before = [&](const testing::RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "rename" && call.to == (tmp / "dest/ro").string()) {
            arrived = true;
        } else if (arrived && !failed && call.op == "fsync") {
            failed = true;
            return testing::errno_error(EIO);
        }
        return std::nullopt;
    };
    auto done = move_items(env, {tmp / "src/ro"}, tmp / "dest", journals);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::mode_of(tmp / "dest/ro"), 0555u);
    EXPECT_EQ(testing::names_in(journals).size(), 1u);
    testing::RecordingEnv start;
    ASSERT_TRUE(recover_interrupted_moves(start, journals));
    EXPECT_EQ(testing::mode_of(tmp / "dest/ro"), 0555u);
    EXPECT_TRUE(testing::names_in(journals).empty());
}

// A read-only folder of another user's is refused by the move as the system refuses it, with
// no word about permissions the move never changed.
TEST(ReadOnlyFolders, AnotherUsersReadOnlyFolderIsRefusedWithoutAWordOnPermissions) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the move as another user, which needs root";
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    testing::make_folder(tmp / "shared", 0777);
    ::chmod((tmp / "shared").c_str(), 0777);
    testing::make_folder(tmp / "dest", 0777);
    ::chmod((tmp / "dest").c_str(), 0777);
    write_read_only(tmp / "shared/theirs", 0555);
    testing::make_folder(tmp / "app", 0755);
    ASSERT_EQ(::chown((tmp / "app").c_str(), 65534, 65534), 0);
    const std::string reports = tmp / "app/reports";
    auto ran = testing::run_unprivileged([&] {
        testing::RecordingEnv env;
        auto done =
            move_items(env, {tmp / "shared/theirs"}, tmp / "dest", tmp / "app/move-journal");
        std::ofstream out(reports);
        for (const auto& line : env.reports) {
            out << line << "\n";
        }
        return done ? 1 : 0;
    });
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(*ran, 0);
    EXPECT_EQ(testing::read_file(reports), "");
    EXPECT_EQ(testing::mode_of(tmp / "shared/theirs"), 0555u);
}

}  // namespace
}  // namespace vt::transfer

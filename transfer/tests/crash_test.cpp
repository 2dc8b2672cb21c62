// A move or a recovery killed (SIGKILL) before any of its file-system changes, then the
// recovery of the next start: the item must exist exactly once, unchanged.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
#include "transfer/move.h"
#include "transfer/recovery.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;
using Snapshot = std::map<std::string, std::string>;
using testing::RunEnd;

// A kill loses nothing the kernel accepted; flushing only slows.
constexpr bool kSkipSync = true;

// One parameter set: whether each item is a folder or a plain file, whether the destination is a
// temporary folder under /dev/shm instead of a sibling of the source, and how many items are
// moved.
struct Scenario {
    const char* name;
    bool folder;
    bool other_volume;
    int items;
    // Renames that refuse to replace are refused (ntfs-3g): files are linked, then unlinked.
    bool links_only = false;
};

// Lets gtest show a scenario by its name alone in failure messages and test listings.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// Counts summed over every scenario and kill point. They are only reported, not asserted on, so an
// item lost here shows up as a test failure and in this count.
struct Totals {
    int kill_points = 0;
    int runs = 0;
    int lost = 0;
    int duplicated = 0;
};

class CrashTest : public ::testing::TestWithParam<Scenario> {
  protected:
    // Static so that every parameterized instance adds to the same counts. TearDownTestSuite
    // prints them once, after the last scenario.
    static Totals totals;
    static void TearDownTestSuite() {
        std::printf("crash runs: %d kill points, %d runs, %d items lost, %d duplicated\n",
                    totals.kill_points, totals.runs, totals.lost, totals.duplicated);
    }
};
Totals CrashTest::totals;

// A fresh temporary tree for one run: source items under here/src, the journal folder path under
// here/app, and a destination. items keeps the snapshot taken right after creation, so later
// checks compare against the untouched originals.
struct World {
    TempDir here;
    std::unique_ptr<TempDir> there;
    std::string src, dest, journals;
    std::vector<std::string> names;
    std::vector<Snapshot> items;  // inodes and contents of each item as planned

    // Folder items hold a file and a subfolder with a second file, so a move has several entries
    // to get wrong. Every content includes the item's name, so two items can never match each
    // other's snapshot.
    World(const Scenario& s) {
        src = here / "src";
        testing::make_folder(src);
        testing::make_folder(here / "app");
        journals = here / "app/move-journal";
        if (s.other_volume) {
            // On the other volume the destination is the root of the /dev/shm temporary folder
            // itself. It lives as long as this World.
            there = std::make_unique<TempDir>("vantorelk-test", "/dev/shm");
            dest = there->path();
        } else {
            dest = here / "dest";
            testing::make_folder(dest);
        }
        for (int i = 0; i < s.items; ++i) {
            std::string name = "item" + std::to_string(i);
            std::string path = src + "/" + name;
            if (s.folder) {
                testing::make_folder(path);
                testing::write_file(path + "/a", "alpha " + name);
                testing::make_folder(path + "/sub");
                testing::write_file(path + "/sub/b", "beta " + name);
            } else {
                testing::write_file(path, "contents of " + name);
            }
            names.push_back(name);
            items.push_back(testing::tree_snapshot(path));
        }
    }

    // Full source paths in the same order as names and items, so index i refers to the same item
    // everywhere.
    std::vector<std::string> sources() const {
        std::vector<std::string> paths;
        for (const auto& name : names) {
            paths.push_back(src + "/" + name);
        }
        return paths;
    }

    // Both trees in one map. The "here/" and "there/" prefixes keep equal relative paths from the
    // two roots from colliding.
    Snapshot everything() const {
        Snapshot all;
        for (const auto& [key, value] : testing::tree_snapshot(here.path())) {
            all["here/" + key] = value;
        }
        if (there) {
            for (const auto& [key, value] : testing::tree_snapshot(there->path())) {
                all["there/" + key] = value;
            }
        }
        return all;
    }
};

// A kill leaves nothing that recovery has to talk about: journals appear whole or not at all.
void expect_no_lines(const std::vector<std::string>& lines, const std::string& context) {
    for (const auto& line : lines) {
        ADD_FAILURE() << context << line;
    }
}

// For each item, exactly one of its source or target must equal the planned snapshot. lost counts
// items that match in neither place. duplicated counts items that are present in both places,
// whether or not their contents match.
void expect_settled(const World& world, const std::vector<std::string>& lines, Totals& totals,
                    const std::string& context) {
    for (size_t i = 0; i < world.names.size(); ++i) {
        auto at_source = testing::tree_snapshot(world.src + "/" + world.names[i]);
        auto at_target = testing::tree_snapshot(world.dest + "/" + world.names[i]);
        bool here = at_source == world.items[i];
        bool there = at_target == world.items[i];
        if (!here && !there) {
            ++totals.lost;
        }
        if (!at_source.empty() && !at_target.empty()) {
            ++totals.duplicated;
        }
        // here != there fails both when the item matches in both places and when it matches in
        // neither place.
        EXPECT_TRUE(here != there) << context << " item " << i << " source " << !at_source.empty()
                                   << " target " << !at_target.empty();
    }
    // No container outlives its journal, and no journal outlives recovery.
    for (const auto& name : testing::names_in(world.src)) {
        EXPECT_FALSE(name.starts_with(kQuarantinePrefix)) << context << name;
    }
    EXPECT_EQ(testing::names_in(world.journals), std::vector<std::string>{}) << context;
    expect_no_lines(lines, context);
}

// For kill_at = 1, 2, … a fresh World gets a move killed at its kill_at-th change. Each
// interrupted state is then given recoveries killed at their 1st, 2nd, … change until one
// completes, and a final recovery in this process must settle everything.
TEST_P(CrashTest, KilledAtEveryChangeThenRecovered) {
    const Scenario& s = GetParam();
    {
        // Built only to compare devices. Its temporary folders are gone when the block ends,
        // before any real run.
        World probe(s);
        if (s.other_volume &&
            testing::device_of(probe.dest) == testing::device_of(probe.here.path())) {
            GTEST_SKIP() << "/dev/shm is on the same volume";
        }
    }
    // The only exit is a move that finishes before reaching kill_at, which means every one of its
    // changes has been tried as a kill point.
    for (int kill_at = 1;; ++kill_at) {
        World world(s);
        const std::string context =
            std::string(s.name) + " killed at change " + std::to_string(kill_at) + ": ";
        RunEnd move = testing::run_killed_at(
            kill_at, kSkipSync,
            [&](Env& env) { (void)move_items(env, world.sources(), world.dest, world.journals); },
            s.links_only);
        // The completing run counts as a run but not as a kill point.
        ++totals.runs;
        if (move == RunEnd::completed) {
            break;
        }
        ++totals.kill_points;

        // Recovery killed at each of its own changes, then one that runs to its end.
        for (int recovery_kill = 1;; ++recovery_kill) {
            // Killed recoveries act on the same World one after another, so each one starts from
            // whatever the previous one left.
            RunEnd recovery = testing::run_killed_at(
                recovery_kill, kSkipSync,
                [&](Env& env) { (void)recover_interrupted_moves(env, world.journals); },
                s.links_only);
            ++totals.runs;
            if (recovery == RunEnd::completed) {
                break;
            }
        }
        // Runs in this process so that its reports can be checked. In links_only scenarios the
        // hook makes every rename that refuses a taken name fail, as on the real file system.
        RecordingEnv env;
        env.skip_sync = true;
        if (s.links_only) {
            env.before = testing::refuse_no_replace_rename;
        }
        ASSERT_TRUE(recover_interrupted_moves(env, world.journals));
        expect_settled(world, env.reports, totals, context);

        // A second start changes nothing and can only repeat the unreadable-journal lines.
        Snapshot settled = world.everything();
        RecordingEnv again;
        again.skip_sync = true;
        if (s.links_only) {
            again.before = testing::refuse_no_replace_rename;
        }
        ASSERT_TRUE(recover_interrupted_moves(again, world.journals));
        EXPECT_EQ(world.everything(), settled) << context;
        expect_no_lines(again.reports, context);
    }
}

// Killed with the journal created but not yet written: the next start says nothing and
// leaves nothing, and the item is where it was.
TEST(CrashAfterJournalCreation, LeavesNothingForTheNextStart) {
    // Output still buffered at fork would otherwise be printed by both processes.
    World world(Scenario{"file", false, false, 1});
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        RecordingEnv env;
        bool created = false;
        // The hook runs before each call. It raises SIGKILL on the call that follows a journal
        // "create", so the create itself happens but nothing after it does.
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (created) {
                ::raise(SIGKILL);
            }
            created = call.op == "create" && call.path.starts_with(world.journals + "/");
            return std::nullopt;
        };
        (void)move_items(env, world.sources(), world.dest, world.journals);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Proves the kill point was reached, rather than the child finishing or failing some other
    // way.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(testing::names_in(world.journals).size(), 1u);  // the empty journal file

    RecordingEnv env;
    // Recovery must treat the empty journal silently: no reports, the journal removed, and the
    // source item unchanged.
    ASSERT_TRUE(recover_interrupted_moves(env, world.journals));
    EXPECT_EQ(env.reports, std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(world.journals), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(world.src), std::vector<std::string>{"item0"});
    EXPECT_EQ(testing::tree_snapshot(world.src + "/item0"), world.items[0]);
}

// Eight scenarios, covering files and folders, one or two items, same or other volume, and
// link-only renames. Each test is named after its scenario through sanitized.
INSTANTIATE_TEST_SUITE_P(Moves, CrashTest,
                         ::testing::Values(Scenario{"file", false, false, 1},
                                           Scenario{"folder", true, false, 1},
                                           Scenario{"file_other_volume", false, true, 1},
                                           Scenario{"folder_other_volume", true, true, 1},
                                           Scenario{"two_items", false, false, 2},
                                           Scenario{"two_folders_other_volume", true, true, 2},
                                           Scenario{"file_links_only", false, false, 1, true},
                                           Scenario{"two_items_links_only", false, false, 2, true}),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

}  // namespace
}  // namespace vt::transfer

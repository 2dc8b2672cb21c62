// A copy killed (SIGKILL) at each of its changes, then the next start's recovery: nothing of
// the partial copy may stay in the destination, and recovery never removes what is not a
// recorded staging folder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_names.h"
#include "transfer/copy.h"
#include "transfer/copy_journal.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

struct KillCase {
    const char* name;
    bool folder;
    bool then_a_file = false;  // a second item, whose staging name rewrites the run's record
};

// Printed by its name, so test listings read as the table does.
void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class CopyKillTest : public ::testing::TestWithParam<KillCase> {};

// Each pass builds a fresh tree and copy, kills the copy at change kill_at, then runs recovery;
// kill_at grows by one each pass, so every change the copy makes is tried once. The first pass in
// which the copy finishes before change kill_at ends the loop.
TEST_P(CopyKillTest, KilledAtEveryChangeLeavesNothingAfterRecovery) {
    int kill_points = 0;
    for (int kill_at = 1;; ++kill_at) {
        TempDir here;
        const std::string source = here / "item";
        const std::string dest = here / "dest";
        const std::string journals = here / "app/copy-journal";
        testing::make_folder(dest);
        if (GetParam().folder) {
            testing::make_folder(source);
            testing::write_file(source + "/a", "alpha");
            // A read-only folder and file in the source, so the partial copy that recovery clears
            // away may hold entries that cannot be written into.
            testing::make_folder(source + "/sub", 0555);
            testing::write_file(source + "/sub/b", "beta", 0444);
        } else {
            testing::write_file(source, "contents");
        }
        std::vector<std::string> sources{source};
        // The second item goes after the first in the list, so a kill can fall between the two
        // items' changes.
        if (GetParam().then_a_file) {
            testing::write_file(here / "second", "second");
            sources.push_back(here / "second");
        }
        // Taken before the run, so whatever lands at dest/item is compared with the untouched
        // source.
        const auto original = testing::contents_of(source);
        const std::string context = "killed at change " + std::to_string(kill_at);

        // RunEnd::killed means change kill_at happened and the copy was stopped there. Any other
        // end means the copy made fewer than kill_at changes, so every point has been covered.
        bool killed = testing::run_killed_at(kill_at, false, [&](Env& env) {
                          ASSERT_TRUE(copy_items(env, sources, dest, journals));
                      }) == testing::RunEnd::killed;
        if (!killed) {
            break;
        }
        ++kill_points;
        // A fresh RecordingEnv for the recovery alone. Its reports must stay empty: a copy's own
        // leftovers are cleared without complaint.
        RecordingEnv env;
        ASSERT_TRUE(recover_interrupted_copies(env, journals)) << context;
        EXPECT_TRUE(env.reports.empty()) << context << ": " << env.reports.front();
        auto left = testing::names_in(dest);
        // Only whole items may remain: nothing, the first item, or both. The second without the
        // first is not accepted, and neither is any leftover staging name.
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"item"} ||
                    left == (std::vector<std::string>{"item", "second"}))
            << context;
        if (!left.empty()) {
            EXPECT_EQ(testing::contents_of(dest + "/item"), original) << context;
        }
        if (left.size() == 2) {
            EXPECT_EQ(testing::read_file(dest + "/second"), "second") << context;
        }
        // A kill before the journal folder is made leaves no folder at all. If it exists, every
        // record in it must have been removed.
        if (testing::exists(journals)) {
            EXPECT_TRUE(testing::names_in(journals).empty()) << context;
        }
    }
    // Guards against a copy that finishes before any kill lands, which would leave the loop
    // testing nothing.
    EXPECT_GT(kill_points, 3);
}

// Case names such as "folder then a file" hold spaces, so sanitized turns them into valid test
// names.
INSTANTIATE_TEST_SUITE_P(Copies, CopyKillTest,
                         ::testing::Values(KillCase{"file", false}, KillCase{"folder", true},
                                           KillCase{"folder then a file", true, true}),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

// The temporary stream is flushed and closed at the end of the statement, before recovery reads
// the file.
void write_record(const std::string& path, const CopyRecord& record) {
    std::ofstream(path, std::ios::binary) << copy_record_bytes(record);
}

// Records that do not name a staging folder of ours: recovery leaves the named item alone.
TEST(CopyJournalRecovery, TouchesOnlyRecordedStagingFolders) {
    struct Case {
        const char* name;
        std::function<CopyRecord(TempDir&)> plant;  // returns the record to write
        std::string kept;                           // relative to the temporary folder
    };
    // Each plant returns a record whose named item must not be treated as a staging folder. The
    // file at kept must still read "keep" after recovery.
    const std::vector<Case> cases = {
        {"link named as staging folder",
         [](TempDir& tmp) {
             testing::make_folder(tmp / "precious");
             testing::write_file(tmp / "precious/file", "keep");
             ::symlink((tmp / "precious").c_str(), (tmp / "dest/.vantorelk-AAAAAA").c_str());
             return CopyRecord{tmp / "dest", ".vantorelk-AAAAAA"};
         },
         "precious/file"},
        {"name without the hidden prefix",
         [](TempDir& tmp) {
             testing::make_folder(tmp / "dest/photos");
             testing::write_file(tmp / "dest/photos/file", "keep");
             return CopyRecord{tmp / "dest", "photos"};
         },
         "dest/photos/file"},
        {"name reaching outside the destination",
         [](TempDir& tmp) {
             testing::make_folder(tmp / "dest/.vantorelk-x");
             testing::write_file(tmp / "dest/.vantorelk-x/file", "keep");
             // The name holds a slash and a ".." component, so it is not a single name inside the
             // destination.
             return CopyRecord{tmp / "dest/sub", ".vantorelk-/../.vantorelk-x"};
         },
         "dest/.vantorelk-x/file"},
        {"link inside the staging folder",
         [](TempDir& tmp) {
             testing::make_folder(tmp / "outside");
             testing::write_file(tmp / "outside/file", "keep");
             testing::make_folder(tmp / "dest/.vantorelk-BBBBBB");
             ::symlink((tmp / "outside").c_str(), (tmp / "dest/.vantorelk-BBBBBB/payload").c_str());
             return CopyRecord{tmp / "dest", ".vantorelk-BBBBBB"};
         },
         "outside/file"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        testing::make_folder(tmp / "dest");
        testing::make_folder(tmp / "journal");
        // The record gets a copy-style name in the journal folder, so recovery picks it up.
        write_record(tmp / "journal/copy-1-1-0", c.plant(tmp));
        RecordingEnv env;
        // Recovery still returns success when it refuses a record; a refusal is not a failure to
        // list the folder.
        ASSERT_TRUE(recover_interrupted_copies(env, tmp / "journal")) << c.name;
        EXPECT_EQ(testing::read_file(tmp / c.kept), "keep") << c.name;
    }
}

// A record names the staging folder the copy made, and nothing else: not a move's quarantine
// container (the user's only copy of a moved item), not a folder that has taken the staging
// folder's name since it was made. A record of the version before, which named no identity,
// still removes a folder that is plainly a staging folder: the hidden name, holding nothing
// but the payload.
TEST(CopyJournalRecovery, DeletesNothingButTheStagingFolderTheCopyMade) {
    // The "s" literal keeps the embedded NUL bytes. A std::string built from a plain char pointer
    // would stop at the first NUL, giving only the header.
    auto previous_version_record = [](const std::string& destination, const std::string& name) {
        using namespace std::string_literals;
        return "vantorelk copy record 1\0"s + destination + '\0' + name + '\0';
    };
    auto plant_quarantine = [](TempDir& tmp) {
        testing::make_folder(tmp / "dest/.vantorelk-move-AbC123");
        testing::make_folder(tmp / "dest/.vantorelk-move-AbC123/source");
        testing::write_file(tmp / "dest/.vantorelk-move-AbC123/source/file", "keep");
    };
    // An identity is the folder's device and inode, as stat reports them.
    auto identity_of = [](const std::string& path) {
        return ItemIdentity{static_cast<int64_t>(testing::device_of(path)),
                            testing::inode_of(path)};
    };
    struct Case {
        const char* name;
        // Plants the folder and returns the record's bytes.
        std::function<std::string(TempDir&)> plant;
        std::string named;  // the folder the record names, in the destination
        // Whether recovery should delete the named folder, or keep it and report once.
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a move's quarantine container",
         [&](TempDir& tmp) {
             plant_quarantine(tmp);
             // A name with the hidden prefix but a move's form; a record without identity must not
             // reach it.
             return copy_record_bytes({tmp / "dest", ".vantorelk-move-AbC123", std::nullopt});
         },
         ".vantorelk-move-AbC123", false},
        {"a move's quarantine container, in a record of the version before",
         [&](TempDir& tmp) {
             plant_quarantine(tmp);
             return previous_version_record(tmp / "dest", ".vantorelk-move-AbC123");
         },
         ".vantorelk-move-AbC123", false},
        {"a folder that took the staging folder's name",
         [&](TempDir& tmp) {
             testing::make_folder(tmp / "dest/.vantorelk-DDDDDD");
             // Taken before the rename. POSIX rename may replace an empty directory, so afterwards
             // the name refers to a different inode than made.
             const ItemIdentity made = identity_of(tmp / "dest/.vantorelk-DDDDDD");
             testing::make_folder(tmp / "dest/other");
             testing::make_folder(tmp / "dest/other/payload");
             testing::write_file(tmp / "dest/other/payload/file", "keep");
             EXPECT_EQ(
                 ::rename((tmp / "dest/other").c_str(), (tmp / "dest/.vantorelk-DDDDDD").c_str()),
                 0);
             // The record carries the first folder's identity, which no longer matches what stands
             // at the name.
             return copy_record_bytes({tmp / "dest", ".vantorelk-DDDDDD", made});
         },
         ".vantorelk-DDDDDD", false},
        {"a staging-named folder holding more than a payload, in a record without identity",
         [&](TempDir& tmp) {
             testing::make_folder(tmp / "dest/.vantorelk-EEEEEE");
             testing::make_folder(tmp / "dest/.vantorelk-EEEEEE/payload");
             // A file beside payload means the folder is not plainly a staging folder, so a record
             // without identity must not remove it.
             testing::write_file(tmp / "dest/.vantorelk-EEEEEE/notes.txt", "keep");
             return previous_version_record(tmp / "dest", ".vantorelk-EEEEEE");
         },
         ".vantorelk-EEEEEE", false},
        {"the staging folder the copy made",
         [&](TempDir& tmp) {
             testing::make_folder(tmp / "dest/.vantorelk-FFFFFF");
             testing::make_folder(tmp / "dest/.vantorelk-FFFFFF/payload");
             testing::write_file(tmp / "dest/.vantorelk-FFFFFF/payload/part", "half");
             // The identity matches the folder at the name, so this record names what the copy
             // made.
             return copy_record_bytes(
                 {tmp / "dest", ".vantorelk-FFFFFF", identity_of(tmp / "dest/.vantorelk-FFFFFF")});
         },
         ".vantorelk-FFFFFF", true},
        {"a staging folder, in a record of the version before",
         [&](TempDir& tmp) {
             testing::make_folder(tmp / "dest/.vantorelk-GGGGGG");
             testing::make_folder(tmp / "dest/.vantorelk-GGGGGG/payload");
             testing::write_file(tmp / "dest/.vantorelk-GGGGGG/payload/part", "half");
             return previous_version_record(tmp / "dest", ".vantorelk-GGGGGG");
         },
         ".vantorelk-GGGGGG", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        testing::make_folder(tmp / "dest");
        testing::make_folder(tmp / "journal");
        const std::string bytes = c.plant(tmp);
        std::ofstream(tmp / "journal/copy-1-1-0", std::ios::binary) << bytes;
        // Taken before recovery and compared afterwards for the cases that must be kept.
        const auto before = testing::tree_snapshot(tmp / ("dest/" + c.named));
        RecordingEnv env;
        ASSERT_TRUE(recover_interrupted_copies(env, tmp / "journal"));
        // A removal leaves dest empty with no report. A refusal leaves the named tree unchanged
        // and produces exactly one report.
        if (c.removed) {
            EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
            EXPECT_TRUE(env.reports.empty()) << env.reports.front();
        } else {
            EXPECT_EQ(testing::tree_snapshot(tmp / ("dest/" + c.named)), before);
            EXPECT_EQ(env.reports.size(), 1u);
        }
    }
}

TEST(CopyJournalRecovery, RemovesARecordedStagingFolderAndItsRecord) {
    TempDir tmp;
    testing::make_folder(tmp / "dest");
    testing::make_folder(tmp / "dest/.vantorelk-CCCCCC");
    testing::make_folder(tmp / "dest/.vantorelk-CCCCCC/payload");
    testing::make_folder(tmp / "dest/.vantorelk-CCCCCC/payload/locked");
    testing::write_file(tmp / "dest/.vantorelk-CCCCCC/payload/locked/part", "half");
    ::chmod((tmp / "dest/.vantorelk-CCCCCC/payload/locked").c_str(), 0555);
    testing::make_folder(tmp / "journal");
    write_record(tmp / "journal/copy-1-1-0", {tmp / "dest", ".vantorelk-CCCCCC"});
    // A cut-off record under a ".pending-" name, as an interrupted record write might leave it.
    // The journal folder is expected empty afterwards, so this one is removed too.
    testing::write_file(tmp / "journal/.pending-copy-1-1-1", "vantorelk copy rec");
    RecordingEnv env;
    ASSERT_TRUE(recover_interrupted_copies(env, tmp / "journal"));
    EXPECT_TRUE(env.reports.empty());
    EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
    EXPECT_TRUE(testing::names_in(tmp / "journal").empty());
}

}  // namespace
}  // namespace vt::transfer

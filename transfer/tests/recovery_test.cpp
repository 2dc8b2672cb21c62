/*
 * Tests for recovering interrupted moves from a journal folder, and for the lock that decides
 * which instance may recover. The RecoveryTest fixture lays out a source folder, a destination and
 * a journal folder. It writes journals that name four paths: a source, a quarantine (the "source"
 * child of a .vantorelk-move- container beside it), the container itself, and a target. recover()
 * runs recover_interrupted_moves through a RecordingEnv and hands back its report lines, so each
 * test compares exact lines, what is left on disk, or both. Table tests wipe the temporary folder
 * and call SetUp again for each case, so no case sees another's files.
 */
#include "transfer/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/common/os_error.h"
#include "transfer/engine.h"
#include "transfer/journal.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Fixture whose paths all hang off one TempDir; the fields are filled by SetUp rather than at
// construction, so a test can rebuild the whole layout by wiping tmp and calling SetUp again.
class RecoveryTest : public ::testing::Test {
  public:
    // Creates the journal, src and dest folders and fixes the four journal paths. The container's
    // name is the .vantorelk-move- prefix plus "abcdef", and the quarantine is its "source" child,
    // which is the shape the crafted-journal cases check against. Container, quarantine and target
    // are only named here, not created.
    void SetUp() override {
        journals = tmp / "move-journal";
        testing::make_folder(journals);
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "dest");
        container = tmp / "src/.vantorelk-move-abcdef";
        quarantine = container + "/source";
        source = tmp / "src/item";
        target = tmp / "dest/item";
    }

    // Serializes the fixture's four paths and writes them under the given name. The default name
    // "move-1-2-3.json" is the one the expected report lines spell out. Returns the journal's full
    // path so tests can check whether recovery kept or removed it.
    std::string write_journal(const std::string& name = "move-1-2-3.json") {
        auto json = journal_json({source, quarantine, container, target});
        testing::write_file(journals + "/" + name, *json);
        return journals + "/" + name;
    }

    // Runs recovery on the fixture's journal folder and expects it to succeed as a whole:
    // per-journal trouble shows up only as report lines, which are returned for exact comparison.
    // Taking the env lets a test inject failures through its before hook.
    std::vector<std::string> recover(RecordingEnv& env) {
        auto done = recover_interrupted_moves(env, journals);
        EXPECT_TRUE(done) << done.error().text;
        return env.reports;
    }
    // Same, with a fresh RecordingEnv that fails nothing.
    std::vector<std::string> recover() {
        RecordingEnv env;
        return recover(env);
    }

    // journals is the folder recovery scans; the other four strings are the paths a journal
    // written by write_journal names.
    TempDir tmp;
    std::string journals, container, quarantine, source, target;
};

using Lines = std::vector<std::string>;

// Both a journal folder that does not exist and an empty one succeed with no lines.
TEST_F(RecoveryTest, MissingOrEmptyFolderDoesNothing) {
    RecordingEnv env;
    EXPECT_TRUE(recover_interrupted_moves(env, tmp / "nope"));
    EXPECT_TRUE(env.reports.empty());
    EXPECT_EQ(recover(), Lines{});
}

// Only "x.json" is reported, because it is a folder and opening it fails with EISDIR. Entries
// whose names do not end in lowercase ".json", and the bare name ".json", are skipped without a
// word. All five entries are still there afterwards.
TEST_F(RecoveryTest, OnlyJsonEntriesAreReadWhateverTheirKind) {
    for (const char* name : {"notes.txt", ".json", "x.JSON", "x.json.tmp"}) {
        testing::write_file(journals + "/" + name, "garbage");
    }
    testing::make_folder(journals + "/x.json");
    EXPECT_EQ(recover(), Lines{"Vantorelk could not read move journal " + journals +
                               "/x.json: Is a directory (os error 21)"});
    EXPECT_EQ(testing::names_in(journals).size(), 5u);
}

// One line per bad journal, in name order, and every journal stays for a later start. A FIFO and a
// symbolic link to /dev/zero are both refused as not regular files, so neither is opened for a
// read that could block or never end. A file one byte over the limit is refused by its size, and
// the line names 1048576.
TEST_F(RecoveryTest, UnreadableJournalsStayAndSayWhy) {
    testing::write_file(journals + "/a.json", "{");
    testing::write_file(journals + "/b.json", "{\"original\":");
    ASSERT_EQ(::mkfifo((journals + "/c.json").c_str(), 0644), 0);  // must not block start-up
    testing::write_file(journals + "/d.json", std::string(kJournalSizeLimit + 1, ' '));
    ::symlink("/dev/zero", (journals + "/e.json").c_str());
    Lines lines = recover();
    ASSERT_EQ(lines.size(), 5u);
    const std::string prefix = "Vantorelk could not read move journal " + journals;
    EXPECT_TRUE(lines[0].starts_with(prefix + "/a.json: [json.exception.parse_error.101]"));
    EXPECT_TRUE(lines[1].starts_with(prefix + "/b.json: [json.exception.parse_error.101]"));
    EXPECT_EQ(lines[2], prefix + "/c.json: move journal is not a regular file");
    EXPECT_EQ(lines[3], prefix + "/d.json: move journal is larger than 1048576 bytes");
    EXPECT_EQ(lines[4], prefix + "/e.json: move journal is not a regular file");
    EXPECT_EQ(testing::names_in(journals).size(), 5u);
}

// Names compare byte by byte, not by number: "move-10-..." comes before "move-9-..." because '1'
// sorts before '9'.
TEST_F(RecoveryTest, JournalsAreTakenInByteOrderOfNames) {
    testing::write_file(journals + "/move-9-1-0.json", "{");
    testing::write_file(journals + "/move-10-1-0.json", "{");
    Lines lines = recover();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("move-10-1-0.json"), std::string::npos);
    EXPECT_NE(lines[1].find("move-9-1-0.json"), std::string::npos);
}

// The decision table: what is where, and what recovery leaves.
TEST_F(RecoveryTest, DecisionTable) {
    // One row per layout: the four flags say which paths exist before recovery, lines gives the
    // expected reports, and the two stays flags say what remains. When effect is restored, the
    // quarantined item must be back at the source.
    struct Case {
        const char* what;
        bool quarantine, source, target, container;
        std::function<Lines(const RecoveryTest&)> lines;
        bool journal_stays, container_stays;
        enum { none, restored } effect;
    };
    // The quarantine is restored only when the source name is free. A present target, or a source
    // present without a quarantine, means there is nothing to restore, so the journal and
    // container go silently. Two cases keep everything and say so: a quarantine whose source name
    // is occupied, and a journal whose three paths are all gone.
    const std::vector<Case> cases = {
        {"quarantined, source free", true, false, false, true, [](const auto&) { return Lines{}; },
         false, false, Case::restored},
        {"quarantined, source occupied", true, true, false, true,
         [](const RecoveryTest& t) {
             return Lines{"Vantorelk retained a recoverable source at " + t.quarantine +
                          " because " + t.source + " is occupied"};
         },
         true, true, Case::none},
        {"completed, last flush lost", false, false, true, true,
         [](const auto&) { return Lines{}; }, false, false, Case::none},
        {"journal written before the first rename", false, true, false, true,
         [](const auto&) { return Lines{}; }, false, false, Case::none},
        {"same, container already gone", false, true, false, false,
         [](const auto&) { return Lines{}; }, false, false, Case::none},
        {"both source and target taken", false, true, true, true,
         [](const auto&) { return Lines{}; }, false, false, Case::none},
        {"everything gone", false, false, false, true,
         [](const RecoveryTest& t) {
             return Lines{"Vantorelk retained unresolved move journal " + t.journals +
                          "/move-1-2-3.json because the source, quarantine, and target are all "
                          "unavailable"};
         },
         true, true, Case::none},
    };
    // Each row starts from an empty tmp recreated at 0700 and a fresh SetUp. The container is made
    // whenever a quarantine is needed, because the quarantine file lives inside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::remove_all(tmp.path());
        testing::make_folder(tmp.path(), 0700);
        SetUp();
        if (c.container || c.quarantine) {
            testing::make_folder(container);
        }
        if (c.quarantine) {
            testing::write_file(quarantine, "item");
        }
        if (c.source) {
            testing::write_file(source, "other");
        }
        if (c.target) {
            testing::write_file(target, "moved");
        }
        std::string journal = write_journal();
        // The inode shows that the restore renamed the very same file back rather than writing a
        // copy. It is 0 when there is no quarantine, and is then never compared.
        ino_t item = c.quarantine ? testing::inode_of(quarantine) : 0;
        for (int start = 0; start < 2; ++start) {  // a kept journal says the same every start
            EXPECT_EQ(recover(), c.lines(*this)) << "start " << start;
            EXPECT_EQ(testing::exists(journal), c.journal_stays);
            EXPECT_EQ(testing::exists(container), c.container_stays);
            if (c.effect == Case::restored) {
                EXPECT_EQ(testing::inode_of(source), item);
            }
        }
    }
}

// With a quarantined item ready to restore, one kind of call fails at a time. Whatever fails, one
// line names it, and both the journal and the container stay. A flush failure after a successful
// rename still keeps the journal. EXDEV gets its own wording without the OS text.
TEST_F(RecoveryTest, FailuresToRestoreOrInspectKeepEverything) {
    struct Case {
        const char* what;
        std::string op, path;
        int code;
        std::function<std::string(const RecoveryTest&)> line;
    };
    const std::vector<Case> cases = {
        {"rename refused", "rename", "", EACCES,
         [](const RecoveryTest& t) {
             return "Vantorelk could not restore " + t.source + " from " + t.quarantine +
                    ": Permission denied (os error 13)";
         }},
        {"rename unsupported", "rename", "", EXDEV,
         [](const RecoveryTest& t) {
             return "Vantorelk could not safely restore " + t.source + " from " + t.quarantine;
         }},
        {"flush fails", "fsync", "", EIO,
         [](const RecoveryTest& t) {
             return "Vantorelk restored " + t.source +
                    " but retained its journal because the rename could not be synced: "
                    "Input/output error (os error 5)";
         }},
        {"quarantine cannot be inspected", "lstatat", "quarantine", EACCES,
         [](const RecoveryTest& t) {
             return "Vantorelk could not inspect quarantined source " + t.quarantine +
                    ": Permission denied (os error 13)";
         }},
        {"source cannot be inspected", "lstatat", "source", EACCES,
         [](const RecoveryTest& t) {
             return "Vantorelk could not inspect original source " + t.source +
                    ": Permission denied (os error 13)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::remove_all(tmp.path());
        testing::make_folder(tmp.path(), 0700);
        SetUp();
        testing::make_folder(container);
        testing::write_file(quarantine, "item");
        std::string journal = write_journal();
        // An empty path makes the hook fail every call of that op; otherwise only calls on the
        // quarantine or the source fail.
        std::string failing = c.path == "quarantine" ? quarantine
                              : c.path == "source"   ? source
                                                     : "";
        RecordingEnv env;
        // Returning an error from before makes the RecordingEnv report that call as failed with
        // the given errno.
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (call.op == c.op && (failing.empty() || call.path == failing)) {
                return testing::errno_error(c.code);
            }
            return std::nullopt;
        };
        EXPECT_EQ(recover(env), Lines{c.line(*this)});
        EXPECT_TRUE(testing::exists(journal));
        EXPECT_TRUE(testing::exists(container));
    }
}

// The target is present, so the move counts as done. The leftover file keeps the container from
// being removed (ENOTEMPTY, error 39), which is reported, yet the journal is still removed.
TEST_F(RecoveryTest, StaleContainerThatWillNotGoIsReported) {
    testing::write_file(target, "moved");
    testing::make_folder(container);
    testing::write_file(container + "/left", "x");
    std::string journal = write_journal();
    EXPECT_EQ(recover(), Lines{"Vantorelk could not remove stale recovery directory " + container +
                               ": Directory not empty (os error 39)"});
    EXPECT_FALSE(testing::exists(journal));
}

// What a kill can leave in the journal folder names nothing to settle: it goes without a line.
TEST_F(RecoveryTest, EmptyAndPendingJournalsGoWithoutALine) {
    // An empty journal and both .pending- files are removed without a line. This holds even for
    // the pending file that holds a full record whose source exists, and the src tree is left
    // exactly as it was.
    auto json = journal_json({source, quarantine, container, target});
    testing::write_file(journals + "/move-1-2-3.json", "");  // as earlier versions left it
    testing::write_file(journals + "/.pending-move-1-2-4", "");
    testing::write_file(journals + "/.pending-move-1-2-5", *json);
    testing::write_file(source, "item");
    const auto before = testing::tree_snapshot(tmp / "src");
    EXPECT_EQ(recover(), Lines{});
    EXPECT_EQ(testing::names_in(journals), Lines{});
    EXPECT_EQ(testing::tree_snapshot(tmp / "src"), before);
}

// Journals a move could not have written: each is kept and reported, and nothing it names is
// touched, whatever the decision table would have done with it.
TEST_F(RecoveryTest, CraftedJournalsAreRefusedRetainedAndTouchNothing) {
    // Each row builds a journal record; reason is the text expected after the fixed prefix of the
    // report line.
    struct Case {
        const char* what;
        std::function<MoveJournalRecord(const RecoveryTest&)> record;
        std::string reason;  // after "without acting on it: "; "{tmp}" stands for the folder
    };
    // The reason shared by the three container cases whose container is not a properly named
    // folder beside the original.
    const std::string beside = "the container is not a .vantorelk-move- folder beside the original";
    const std::vector<Case> cases = {
        {"quarantine is an unrelated file elsewhere",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.tmp / "src/free", t.tmp / "other/file", t.container,
                                      t.tmp / "dest/free"};
         },
         "the quarantine is not the container's \"source\""},
        {"quarantine is another child of the container",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.tmp / "src/free", t.container + "/keep", t.container,
                                      t.tmp / "dest/free"};
         },
         "the quarantine is not the container's \"source\""},
        {"container is an unrelated empty folder",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.source, t.tmp / "src/empty/source", t.tmp / "src/empty",
                                      t.target};
         },
         beside},
        {"container is an unrelated folder elsewhere",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.source, t.tmp / "other/.vantorelk-move-abcdef/source",
                                      t.tmp / "other/.vantorelk-move-abcdef", t.target};
         },
         beside},
        {"container name is not one the engine draws",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.source, t.tmp / "src/.vantorelk-move-/source",
                                      t.tmp / "src/.vantorelk-move-", t.target};
         },
         beside},
        {"paths climb out with ..",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.tmp / "src/free", t.tmp / "src/../other/file",
                                      t.tmp / "src/../other", t.tmp / "dest/free"};
         },
         "\"{tmp}/src/../other/file\" is not a plain absolute path"},
        {"relative original",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{"free", "other/file", "other", t.tmp / "dest/free"};
         },
         "\"free\" is not a plain absolute path"},
        {"target under another name",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.source, t.quarantine, t.container, t.tmp / "dest/other"};
         },
         "the target is not the original's name in another destination folder"},
        {"target beside the original",
         [](const RecoveryTest& t) {
             return MoveJournalRecord{t.source, t.quarantine, t.container, t.tmp / "src/item"};
         },
         "the target is not the original's name in another destination folder"},
        {"container is a link to an unrelated folder",
         [](const RecoveryTest& t) {
             ::symlink((t.tmp / "other").c_str(), (t.tmp / "src/.vantorelk-move-linked").c_str());
             return MoveJournalRecord{t.tmp / "src/free",
                                      t.tmp / "src/.vantorelk-move-linked/source",
                                      t.tmp / "src/.vantorelk-move-linked", t.tmp / "dest/free"};
         },
         "the container is not a folder"},
    };
    // Decoys are planted for every row: an unrelated folder with files named "file" and "source",
    // a correctly named container elsewhere, an empty folder, a folder with the bare prefix, a
    // container holding a "keep" file, and occupied targets. Together they mean any wrongly
    // accepted journal would change something the snapshot sees.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::remove_all(tmp.path());
        testing::make_folder(tmp.path(), 0700);
        SetUp();
        testing::make_folder(tmp / "other");
        testing::write_file(tmp / "other/file", "unrelated");
        testing::write_file(tmp / "other/source", "unrelated");
        testing::make_folder(tmp / "other/.vantorelk-move-abcdef");
        testing::make_folder(tmp / "src/empty");
        testing::make_folder(tmp / "src/.vantorelk-move-");
        testing::make_folder(container);
        testing::write_file(container + "/keep", "unrelated");
        testing::write_file(target, "theirs");
        testing::write_file(tmp / "dest/other", "theirs");
        auto json = journal_json(c.record(*this));
        // Even these crafted records must serialize, so that the refusal comes from recovery and
        // not from the writer.
        ASSERT_TRUE(json);
        testing::write_file(journals + "/move-1-2-3.json", *json);
        const auto before = testing::tree_snapshot(tmp.path());
        std::string reason = c.reason;
        // Replaces the five characters of "{tmp}" with the real folder, since the path in that
        // reason is only known at run time.
        if (auto at = reason.find("{tmp}"); at != std::string::npos) {
            reason.replace(at, 5, tmp.path());
        }
        // Two starts give the same line and leave the tree byte-for-byte as snapshotted, so the
        // journal is neither acted on nor removed.
        for (int start = 0; start < 2; ++start) {
            EXPECT_EQ(recover(), Lines{"Vantorelk retained move journal " + journals +
                                       "/move-1-2-3.json without acting on it: " + reason});
            EXPECT_EQ(testing::tree_snapshot(tmp.path()), before);
        }
    }
}

// Unlike a missing folder, a journal path that is a regular file makes the listing fail, and the
// error is returned rather than reported.
TEST_F(RecoveryTest, ListingFailureIsReturned) {
    testing::write_file(tmp / "file", "");
    auto done = recover_interrupted_moves(system_env(), tmp / "file");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "Not a directory (os error 20)");
}

// Recovery needs the journal lock alone; every running instance keeps holding it, shared,
// so a start while any of them runs leaves their journals alone, even after the first ends.
TEST(JournalOwnershipTest, OnlyAnInstanceAloneMayRecover) {
    // The first take succeeds alone. The thread shares only after 300 ms, so the second take
    // begins while the first still holds the lock as it did at first.
    TempDir tmp;
    const std::string lock = tmp / "journals.lock";
    const std::string held = "another instance holds " + lock;
    std::optional<JournalOwnership> first = JournalOwnership::take(lock);
    EXPECT_EQ(first->refusal(), std::nullopt);
    // A start while the first recovers waits until it shares the lock, and then holds it
    // too: it must not run unseen, for a later start to recover its work.
    std::thread recovering([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first->share();
    });
    // Once this returns, the second instance is refused recovery but, per the assertions below,
    // keeps holding the lock shared.
    std::optional<JournalOwnership> second = JournalOwnership::take(lock);
    recovering.join();
    EXPECT_EQ(second->refusal(), held);
    // With the first instance gone, the second's shared hold alone still refuses a new take; the
    // temporary at the next check releases its hold at the end of that statement.
    first.reset();
    EXPECT_EQ(JournalOwnership::take(lock).refusal(), held);  // the second still runs
    second.reset();
    EXPECT_EQ(JournalOwnership::take(lock).refusal(), std::nullopt);
}

// Whatever is planted at the lock path makes take refuse with the given text, and nothing is ever
// created at the symbolic link's target.
TEST(JournalOwnershipTest, SomethingElseAtTheLockIsRefusedAndNeverFollowed) {
    TempDir tmp;
    const std::string lock = tmp / "journals.lock";
    const std::string target = tmp / "elsewhere";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> plant;
        std::string refusal;
    };
    const Case cases[] = {
        {"a folder", false, [&] { testing::make_folder(lock); },
         "could not open " + lock + ": " + os_error_text(EISDIR)},
        {"a symbolic link", false,
         [&] { std::filesystem::create_symlink(target, std::string(lock)); },
         "could not open " + lock + ": " + os_error_text(ELOOP)},
        {"another user's file", true,
         [&] {
             testing::write_file(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         lock + " is not a file of this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handing the file to another user needs root, so that row is skipped otherwise.
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        // Clears the previous row's plant; the lock path is a plain file, folder or link, so
        // remove_all takes any of them.
        std::filesystem::remove_all(std::string(lock));
        c.plant();
        EXPECT_EQ(JournalOwnership::take(lock).refusal(), c.refusal);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

}  // namespace
}  // namespace vt::transfer

/*
 * Tests move_items on files and folders. Each item is renamed into a quarantine container beside
 * it and then to the destination, after a JSON journal is written, and recover_interrupted_moves
 * settles whatever an interrupted move left. The MoveTest fixture makes a source item, records its
 * inode, and checks where that inode ended up and whether containers or journals remain. A
 * RecordingEnv logs every file-system call, and its before hook can fail a call or change the disk
 * just before it runs. Judging by inode means a copy or impostor is never mistaken for the moved
 * item.
 */
#include "transfer/move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "transfer/paths.h"
#include "transfer/recovery.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

class MoveTest : public ::testing::Test {
  public:
    // The journal folder is not created here, so tests can see whether a move creates it;
    // source_inode is what every later check compares against.
    void SetUp() override {
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "dest");
        testing::make_folder(tmp / "app");
        journal_folder = tmp / "app/move-journal";
        testing::write_file(tmp / "src/item", "payload");
        source = tmp / "src/item";
        target = tmp / "dest/item";
        source_inode = testing::inode_of(source);
    }

    // Returns an empty string on success and the error text otherwise, so each test compares a
    // single string.
    std::string move(Env& env, const std::vector<std::string>& paths) {
        auto done = move_items(env, paths, tmp / "dest", journal_folder);
        return done ? "" : done.error().text;
    }

    // Quarantine containers are made in the source's own folder, so only src is searched for names
    // starting with kQuarantinePrefix.
    std::vector<std::string> containers() {
        std::vector<std::string> found;
        for (const auto& name : testing::names_in(tmp / "src")) {
            if (name.starts_with(kQuarantinePrefix)) {
                found.push_back(tmp / "src" / name);
            }
        }
        return found;
    }
    std::vector<std::string> journals() { return testing::names_in(journal_folder); }

    // The item counts as in place only if the same inode is at the source; anything found at the
    // target must be a different item, such as one written there by an injected step.
    void expect_in_place() {
        EXPECT_EQ(testing::inode_of(source), source_inode);
        EXPECT_EQ(testing::read_file(source), "payload");
        if (testing::exists(target)) {
            EXPECT_NE(testing::inode_of(target), source_inode);
        }
    }
    // The same inode at the target proves the item arrived by rename rather than by copy, and the
    // source name must be gone.
    void expect_at_target() {
        EXPECT_EQ(testing::inode_of(target), source_inode);
        EXPECT_EQ(testing::read_file(target), "payload");
        EXPECT_FALSE(testing::exists(source));
    }
    void expect_nothing_left() {
        EXPECT_TRUE(containers().empty());
        EXPECT_TRUE(journals().empty());
    }
    void expect_journal_and_container_kept() {
        EXPECT_EQ(journals().size(), 1u);
        EXPECT_EQ(containers().size(), 1u);
    }

    TempDir tmp;
    std::string journal_folder, source, target;
    ino_t source_inode = 0;
};

TEST_F(MoveTest, FileAndFolderArriveByRenameAndLeaveNothingBehind) {
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/inner", "x");
    ino_t box = testing::inode_of(tmp / "src/box");
    // One call moves both items, and the folder keeps its inode too; the journal folder is created
    // by the move and stays after its journal is removed.
    EXPECT_EQ(move(system_env(), {source, tmp / "src/box"}), "");
    expect_at_target();
    EXPECT_EQ(testing::inode_of(tmp / "dest/box"), box);
    EXPECT_EQ(testing::read_file(tmp / "dest/box/inner"), "x");
    expect_nothing_left();
    EXPECT_TRUE(testing::exists(journal_folder));
}

TEST_F(MoveTest, PlanningRefusalChangesNothing) {
    // A missing source is refused while planning: no journal folder or container is made, and an
    // empty selection gets its own message.
    EXPECT_EQ(move(system_env(), {tmp / "src/missing"}),
              (tmp / "src/missing").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(testing::exists(journal_folder));
    EXPECT_TRUE(containers().empty());
    EXPECT_EQ(move(system_env(), {}), "nothing selected");
}

// A kill keeps whatever the kernel accepted, so only the order of calls shows a missing flush.
TEST_F(MoveTest, DurableOperationsHappenInOrder) {
    // Made beforehand, so the first recorded mkdir is the container's and not the journal
    // folder's.
    testing::make_folder(journal_folder);
    RecordingEnv env;
    ASSERT_EQ(move(env, {source}), "");
    std::string container, journal;
    // Only the first mkdir and the first create are taken; the pending journal file is created
    // twice, and the same name serves both times.
    for (const auto& call : env.calls) {
        if (call.op == "mkdir" && container.empty()) {
            container = call.path;
        }
        if (call.op == "create" && journal.empty()) {
            journal = call.path;
        }
    }
    ASSERT_FALSE(container.empty());
    ASSERT_FALSE(journal.empty());
    // The journal is written under a pending name and appears whole, before its container.
    const std::string pending = journal;
    // The final journal name is the pending file name without kPendingJournalPrefix, plus .json:
    // for a pending name <prefix>X it is journal_folder/X.json.
    journal = journal_folder + "/" + file_name_of(pending)->substr(strlen(kPendingJournalPrefix)) +
              ".json";
    std::vector<std::string> expected;
    // The move first flushes the journal folder and each of its ancestors, climbing with parent_of
    // until no parent is left, so the folder's own entry is durable before a journal is written
    // into it.
    for (std::optional<std::string> folder = journal_folder; folder; folder = parent_of(*folder)) {
        expected.push_back("fsync " + *folder);
    }
    const std::string quarantine = container + "/source";
    // The second journal write ends in replace rather than rename because the final name already
    // exists. Each item rename is followed by flushes of the folders it left and entered, and the
    // journal is unlinked only after the container is removed.
    for (const std::string& step : {
             "create " + pending,
             "write " + pending,
             "fsync " + pending,
             "rename " + pending + " -> " + journal,
             "fsync " + journal_folder,
             "mkdir " + container,
             // The container's identity joins the journal before anything goes into it.
             "create " + pending,
             "write " + pending,
             "fsync " + pending,
             "replace " + pending + " -> " + journal,
             "fsync " + journal_folder,
             "rename " + source + " -> " + quarantine,
             "fsync " + container,
             "fsync " + (tmp / "src").string(),
             "rename " + quarantine + " -> " + target,
             "fsync " + (tmp / "dest").string(),
             "fsync " + container,
             "rmdirat " + container,
             "unlink " + journal,
             "fsync " + journal_folder,
         }) {
        expected.push_back(step);
    }
    // The recorded list must match exactly, so any added, missing or reordered durable step fails
    // the test.
    EXPECT_EQ(env.call_texts(true), expected);
    // The moved item is opened without waiting, and the journal name has its parts.
    EXPECT_TRUE(std::regex_match(
        *file_name_of(journal),
        std::regex("move-" + std::to_string(::getpid()) + "-[1-9][0-9]*-[0-9]+\\.json")));
}

// One injected scenario. inject runs before each recorded call, counting in seen, and may return
// an error or change the disk. message builds the expected error text from the quarantine path,
// and is empty for success. item, keeps_journal and lines say where the inode must end, whether a
// journal and container remain, and which reports are expected.
struct Injection {
    const char* what;
    std::function<std::optional<Error>(const RecordingEnv::Call&, MoveTest&, int& seen)> inject;
    std::function<std::string(const MoveTest&, const std::string& quarantine)> message;
    enum { in_place, in_quarantine, at_target } item;
    bool keeps_journal;
    std::vector<std::string> lines;
};

// Fails the n-th call of op with code; seen counts only calls of that op, so with n = 2 the first
// rename passes and the second gets the error.
std::optional<Error> nth(const RecordingEnv::Call& call, const std::string& op, int n, int& seen,
                         int code) {
    if (call.op == op && ++seen == n) {
        return testing::errno_error(code);
    }
    return std::nullopt;
}

TEST_F(MoveTest, InjectedErrorsLeaveTheItemInOnePlace) {
    const std::vector<Injection> cases = {
        {"first rename refused",
         [](const auto& call, MoveTest&, int& seen) {
             return nth(call, "rename", 1, seen, EACCES);
         },
         [](const MoveTest& t, const std::string&) {
             return "could not move " + t.source + ": Permission denied (os error 13)";
         },
         Injection::in_place,
         false,
         {}},
        {"journal file flush fails",
         [](const auto& call, MoveTest&, int& seen) {
             // Only the first flush of a pending journal file fails, so the journal never reaches
             // its final name and the item is never touched.
             if (call.op == "fsync" && call.path.find(kPendingJournalPrefix) != std::string::npos &&
                 ++seen == 1) {
                 return std::optional(testing::errno_error(EIO));
             }
             return std::optional<Error>();
         },
         [](const MoveTest& t, const std::string&) {
             return "could not move " + t.source + ": could not write a move journal in " +
                    t.journal_folder + ": Input/output error (os error 5)";
         },
         Injection::in_place,
         false,
         {}},
        {"flush after the quarantine rename fails",
         [](const auto& call, MoveTest&, int& seen) {
             // Any item rename arms the trap by setting seen to 100, since journal renames never
             // reach this lambda. The first item rename is into the quarantine, so the next flush
             // fails, and resetting seen to 0 lets later flushes pass.
             if (call.op == "rename") {
                 seen = 100;
             }
             if (call.op == "fsync" && seen == 100) {
                 seen = 0;
                 return std::optional(testing::errno_error(EIO));
             }
             return std::optional<Error>();
         },
         [](const MoveTest& t, const std::string& q) {
             return "could not move " + t.source + ": the source was retained at " + q +
                    ", but the quarantine rename could not be synced: Input/output error (os "
                    "error 5)";
         },
         Injection::in_quarantine,
         true,
         {}},
        {"flush after the second rename fails",
         [](const auto& call, MoveTest&, int& seen) {
             // seen reaches 2 at the quarantine-to-target rename, and the flush after it fails.
             // The move is already complete, so the expected message is empty, one report is made
             // and the journal is kept.
             if (call.op == "rename" && ++seen == 2) {
                 seen = 100;
             }
             if (call.op == "fsync" && seen == 100) {
                 seen = 0;
                 return std::optional(testing::errno_error(EIO));
             }
             return std::optional<Error>();
         },
         [](const MoveTest&, const std::string&) { return std::string(); },
         Injection::at_target,
         true,
         {"completed"}},
        {"identity differs after the first rename",
         [](const auto& call, MoveTest& t, int& seen) {
             // The quarantined item is looked up inside its held container.
             if ((call.op == "open" || call.op == "lstatat") && call.path.ends_with("/source") &&
                 ++seen == 1) {
                 ::rename(call.path.c_str(), (t.tmp / "stolen").c_str());
                 // The real item goes to tmp/stolen and a new file takes its quarantine name, so
                 // the check after the first rename sees a different inode.
                 testing::write_file(call.path, "impostor");
             }
             return std::optional<Error>();
         },
         [](const MoveTest& t, const std::string& q) {
             return "could not move " + t.source +
                    ": source changed while the transfer was running (" + q +
                    "): filesystem identity differs. The original source was retained at " + q;
         },
         Injection::in_quarantine,
         true,
         {}},
        {"target cannot be opened after the second rename",
         [](const auto& call, MoveTest& t, int& seen) {
             // Verification opens the target after the second rename; refusing that open makes the
             // move put the item back under its source name.
             if (call.op == "open" && call.path == t.target && ++seen == 1) {
                 return std::optional(testing::errno_error(EACCES));
             }
             return std::optional<Error>();
         },
         [](const MoveTest& t, const std::string&) {
             return "could not verify the move of " + t.source +
                    ": Permission denied (os error 13). The source was restored to its original "
                    "location";
         },
         Injection::in_place,
         false,
         {}},
        {"second rename refused across volumes",
         [](const auto& call, MoveTest&, int& seen) { return nth(call, "rename", 2, seen, EXDEV); },
         [](const MoveTest& t, const std::string&) {
             return "could not move " + t.source +
                    ": cross-volume moves cannot safely preserve all metadata; use Copy to and "
                    "retain the original until you have independently verified the copy";
         },
         Injection::in_place,
         false,
         {}},
        {"target appears before the second rename",
         [](const auto& call, MoveTest& t, int& seen) {
             // Another file takes the target name just before the second rename; the rename fails
             // with File exists instead of replacing it, and the item returns to the source.
             if (call.op == "rename" && ++seen == 2) {
                 testing::write_file(t.target, "theirs");
             }
             return std::optional<Error>();
         },
         [](const MoveTest& t, const std::string&) {
             return "could not move " + t.source + ": File exists (os error 17)";
         },
         Injection::in_place,
         false,
         {}},
        {"source replaced before the first rename",
         [](const auto& call, MoveTest& t, int& seen) {
             // The first create is the pending journal's, which comes before any item rename, so
             // the swapped source is caught before anything moves.
             if (call.op == "create" && ++seen == 1) {
                 ::rename(t.source.c_str(), (t.tmp / "stolen").c_str());
                 testing::write_file(t.source, "impostor");
             }
             return std::optional<Error>();
         },
         [](const MoveTest& t, const std::string&) {
             return "could not move " + t.source +
                    ": source changed while the transfer was running (" + t.source +
                    "): filesystem identity differs";
         },
         Injection::in_place,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the fixture for each case: the old TempDir is destroyed, a new one is
        // constructed in its place, and SetUp fills it. Each case therefore starts with empty
        // folders and a fresh source inode.
        TearDown();
        tmp.~TempDir();
        new (&tmp) TempDir();
        SetUp();
        RecordingEnv env;
        int seen = 0;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // The cases count the item's renames; the journal's own rename is not one of them.
            if (call.op == "rename" && call.path.starts_with(journal_folder + "/")) {
                return std::nullopt;
            }
            return c.inject(call, *this, seen);
        };
        std::string result = move(env, {source});
        auto found = containers();
        // "?" stands for no container found; the messages of the cases that leave none ignore this
        // path.
        std::string quarantine = found.empty() ? "?" : found[0] + "/source";
        EXPECT_EQ(result, c.message(*this, quarantine));
        // When a case put an impostor at the source, the checks follow the stolen real item
        // instead of the usual place.
        bool impostor = testing::exists(tmp / "stolen");
        if (impostor) {
            // The real item was taken away by the test; it must not be replaced or lost.
            EXPECT_EQ(testing::inode_of(tmp / "stolen"), source_inode);
        } else if (c.item == Injection::in_place) {
            expect_in_place();
        } else if (c.item == Injection::at_target) {
            expect_at_target();
        } else {
            EXPECT_EQ(testing::inode_of(quarantine), source_inode);
        }
        if (c.keeps_journal) {
            expect_journal_and_container_kept();
        } else {
            expect_nothing_left();
        }
        // lines gives the expected report count; only the completed-but-unsynced case has one, and
        // its text is checked below.
        ASSERT_EQ(env.reports.size(), c.lines.size());
        if (!c.lines.empty()) {
            EXPECT_EQ(env.reports[0],
                      "Vantorelk completed the move to " + target +
                          " but retained its recovery journal because the rename could not be "
                          "synced: Input/output error (os error 5)");
        }
        // Whatever was kept, the next start settles it.
        RecordingEnv recovery;
        // A fresh environment runs recovery on whatever the case left: afterwards no journal or
        // container remains, and a quarantined item is back under its source name.
        ASSERT_TRUE(recover_interrupted_moves(recovery, journal_folder));
        expect_nothing_left();
        if (!impostor && c.item == Injection::in_quarantine) {
            expect_in_place();
        }
    }
}

TEST_F(MoveTest, ExdevOnARealSecondVolumePutsTheItemBack) {
    TempDir other("vantorelk-test", "/dev/shm");
    // /dev/shm serves as a second volume only when its device differs; otherwise the rename would
    // not cross volumes, so the test skips.
    if (testing::device_of(other.path()) == testing::device_of(tmp.path())) {
        GTEST_SKIP() << "/dev/shm is on the same volume";
    }
    auto done = move_items(system_env(), {source}, other.path(), journal_folder);
    ASSERT_FALSE(done);
    EXPECT_TRUE(
        done.error().text.ends_with("use Copy to and retain the original until you have "
                                    "independently verified the copy"));
    expect_in_place();
    expect_nothing_left();
}

TEST_F(MoveTest, AllJournalNamesTakenFailsTheItem) {
    testing::make_folder(journal_folder);
    RecordingEnv env;
    env.fixed_clock = 0;  // before 1970 reads as 0
    env.fixed_pid = 4242;
    // The names are filled from the current value of journal_sequence with the fixed pid and
    // clock, so each of the kJournalNameAttempts names the move tries is already taken.
    uint32_t next = journal_sequence.load();
    for (uint32_t i = 0; i < kJournalNameAttempts; ++i) {
        testing::write_file(journal_folder + "/move-4242-0-" + std::to_string(next + i) + ".json",
                            "");
    }
    EXPECT_EQ(move(env, {source}),
              "could not move " + source + ": could not allocate a unique move journal");
    // The failed attempt left no journal of its own, only the pre-made files, and made no
    // container.
    EXPECT_EQ(journals().size(), static_cast<size_t>(kJournalNameAttempts));
    EXPECT_TRUE(containers().empty());
    expect_in_place();

    // The next attempt gets the next free number, with the clock read as 0.
    RecordingEnv again;
    // The counter advanced through every taken name, so the retry lands on next +
    // kJournalNameAttempts, the first free number.
    again.fixed_clock = 0;
    again.fixed_pid = 4242;
    ASSERT_EQ(move(again, {source}), "");
    bool created = false;
    for (const auto& call : again.calls) {
        // The rename into the journal folder is the pending journal reaching its final name, given
        // in call.to.
        if (call.op == "rename" && call.path.starts_with(journal_folder + "/")) {
            EXPECT_EQ(call.to, journal_folder + "/move-4242-0-" +
                                   std::to_string(next + kJournalNameAttempts) + ".json");
            created = true;
        }
    }
    EXPECT_TRUE(created);
}

TEST_F(MoveTest, SecondItemFailingVerificationKeepsTheFirst) {
    testing::write_file(tmp / "src/second", "2");
    RecordingEnv env;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // Only the second item's verification fails: the first item's move is already finished and
        // stays, while the second returns to src.
        if (call.op == "open" && call.path == tmp / "dest/second") {
            return testing::errno_error(ENOENT);
        }
        return std::nullopt;
    };
    EXPECT_EQ(move(env, {source, tmp / "src/second"}),
              "could not verify the move of " + (tmp / "src/second").string() +
                  ": No such file or directory (os error 2). The source was restored to its "
                  "original location");
    expect_at_target();
    EXPECT_EQ(testing::read_file(tmp / "src/second"), "2");
    expect_nothing_left();
}

TEST_F(MoveTest, JournalEscapesQuotesAndLineFeeds) {
    const std::string odd = tmp / "src/say \"hi\"\nnow";
    testing::write_file(odd, "x");
    std::string written;
    RecordingEnv env;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // The first rename is the journal's own, from its pending name, so reading then catches
        // the journal's bytes while it is the only file in the folder.
        if (call.op == "rename" && written.empty()) {
            auto names = testing::names_in(journal_folder);
            written = testing::read_file(journal_folder + "/" + names.at(0));
        }
        return std::nullopt;
    };
    ASSERT_EQ(move(env, {odd}), "");
    // The path must appear with its quote escaped as \" and its line feed as \n.
    EXPECT_NE(written.find("\"original\":\"" + (tmp / "src/say \\\"hi\\\"\\nnow\"").string()),
              std::string::npos)
        << written;
    // The journal text ends at the closing brace, with no trailing line feed.
    EXPECT_NE(written.back(), '\n');
}

// A journal names the user's files: nobody else may read it, whatever the umask.
TEST_F(MoveTest, TheJournalIsPrivate) {
    mode_t journal_mode = 0;
    RecordingEnv env;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // The mode is read once, at the first rename, while only the pending journal is in the
        // folder.
        if (call.op == "rename" && journal_mode == 0) {
            auto names = testing::names_in(journal_folder);
            struct stat info {};
            if (!names.empty() &&
                ::stat((journal_folder + "/" + names.at(0)).c_str(), &info) == 0) {
                journal_mode = info.st_mode & 07777;
            }
        }
        return std::nullopt;
    };
    // A umask of 0 lets any requested mode through unchanged, so 0600 shows the journal itself
    // asks for owner-only bits; the old mask is restored before any assertion.
    const mode_t old_mask = ::umask(0);
    const std::string moved = move(env, {source});
    ::umask(old_mask);
    ASSERT_EQ(moved, "");
    EXPECT_EQ(journal_mode, 0600u);
}

}  // namespace
}  // namespace vt::transfer

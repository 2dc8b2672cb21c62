// A killed move or copy leaves its container or staging folder in a folder others may write
// (0777, not sticky). Another user who replaces that folder, plants in it a claim log naming
// one of the owner's folders, or keeps exchanging its name with a link to one, must not make
// the owner's next start remove or move anything of the owner's. What the versions before
// left (their journals, copy records and claim logs) is still read, and never trusted to
// remove anything.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/copy_journal.h"
#include "transfer/move.h"
#include "transfer/recovery.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// The owner's home beside a shared folder, and what the owner must keep: an empty private
// folder, and a folder holding a file named "claim" and a folder named "source".
struct SharedPlace {
    TempDir tmp;
    std::string shared = tmp / "shared";
    std::string home = tmp / "home";
    std::string priv = tmp / "home/Private";
    std::string docs = tmp / "home/Docs";
    std::string dest = tmp / "dest";
    std::string journals = tmp / "app/journals";

    SharedPlace() {
        ::chmod(tmp.path().c_str(), 0755);
        testing::make_folder(shared, 0755);
        ::chmod(shared.c_str(), 0777);
        testing::make_folder(home, 0755);
        testing::make_folder(priv, 0700);
        testing::make_folder(docs, 0755);
        testing::write_file(docs + "/claim", "mine");
        testing::make_folder(docs + "/source", 0755);
        testing::write_file(docs + "/source/notes.txt", "notes");
        testing::make_folder(dest, 0755);
        ::chmod(dest.c_str(), 0777);
        testing::make_folder(tmp / "app", 0700);
    }
    std::map<std::string, std::string> owners_things() const {
        return testing::tree_snapshot(home);
    }
    // The hidden folder a move or copy made in `folder`.
    std::optional<std::string> hidden_in(const std::string& folder) const {
        for (const auto& name : testing::names_in(folder)) {
            if (name.starts_with(".vantorelk-")) {
                return folder + "/" + name;
            }
        }
        return std::nullopt;
    }
};

// A folder move out of the shared folder (or a copy into it) killed at the first change from
// `from` on at which its container exists (with `item_inside`: holds the item, the copy's
// staging folder its payload); that change, or none when the run ends first.
std::optional<int> kill_with_hidden(SharedPlace& p, bool move, int from, bool item_inside) {
    for (int kill_at = from; kill_at < 200; ++kill_at) {
        // A move out of the shared folder, or a copy into it.
        const std::string source = move ? p.shared + "/album" : (p.tmp / "album").string();
        for (const auto& path : {source, p.dest + "/album", p.shared + "/album"}) {
            testing::remove_all(path);
        }
        if (auto hidden = p.hidden_in(p.shared)) {
            testing::remove_all(*hidden);
        }
        testing::remove_all(p.journals);
        testing::make_folder(source, 0755);
        testing::write_file(source + "/a.jpg", "a");
        auto end = testing::run_killed_at(kill_at, false, [&](Env& env) {
            if (move) {
                (void)move_items(env, {source}, p.dest, p.journals);
            } else {
                (void)copy_items(env, {source}, p.shared, p.journals);
            }
        });
        if (end != testing::RunEnd::killed) {
            return std::nullopt;
        }
        auto hidden = p.hidden_in(p.shared);
        const std::string inner = move ? "/source" : "/payload/a.jpg";
        if (hidden && (!item_inside || testing::exists(*hidden + inner))) {
            return kill_at;
        }
    }
    return std::nullopt;
}

bool kill_with_hidden_item(SharedPlace& p, bool move) {
    return kill_with_hidden(p, move, 1, true).has_value();
}

std::string claim_log_naming(const std::string& folder, bool with_identity) {
    std::string text = "vantorelk claim 1\n" + folder + "\n";
    if (with_identity) {
        text += std::to_string(testing::device_of(folder)) + " " +
                std::to_string(testing::inode_of(folder)) + "\n";
    }
    return text;
}

void planted_log_removes_nothing(SharedPlace& p, bool move, bool with_identity, bool item_inside);

TEST(SharedFolderRecovery, APlantedClaimLogRemovesNothingOfTheOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // At every change of the run at which its hidden folder exists.
    for (const bool move : {true, false}) {
        for (const bool with_identity : {false, true}) {
            int kills = 0;
            for (int from = 1;; ++from) {
                SharedPlace p;
                auto killed = kill_with_hidden(p, move, from, false);
                if (!killed) {
                    break;
                }
                from = *killed;
                ++kills;
                SCOPED_TRACE(std::string(move ? "a move's container" : "a copy's staging folder") +
                             (with_identity ? ", log with an identity line" : ", log without one") +
                             ", killed at change " + std::to_string(*killed));
                const bool item_inside =
                    testing::exists(*p.hidden_in(p.shared) + (move ? "/source" : "/payload"));
                planted_log_removes_nothing(p, move, with_identity, item_inside);
            }
            EXPECT_GT(kills, 2);
        }
    }
}

void planted_log_removes_nothing(SharedPlace& p, bool move, bool with_identity, bool item_inside) {
    {
        {
            const auto before = p.owners_things();
            const std::string hidden = *p.hidden_in(p.shared);
            const std::string log = claim_log_naming(p.priv, with_identity);
            auto planted = testing::run_unprivileged([&] {
                const std::string away = p.shared + "/away";
                if (::rename(hidden.c_str(), away.c_str()) != 0 ||
                    ::mkdir(hidden.c_str(), 0777) != 0) {
                    return 1;
                }
                if (!move) {
                    ::mkdir((hidden + "/payload").c_str(), 0777);
                }
                const int fd = ::open((hidden + "/claim").c_str(), O_WRONLY | O_CREAT, 0666);
                const bool written =
                    fd >= 0 && ::write(fd, log.data(), log.size()) == ssize_t(log.size());
                ::close(fd);
                return written ? 0 : 1;
            });
            ASSERT_EQ(planted, 0);

            RecordingEnv env;
            ASSERT_TRUE(move ? recover_interrupted_moves(env, p.journals)
                             : recover_interrupted_copies(env, p.journals));
            EXPECT_EQ(p.owners_things(), before);
            EXPECT_TRUE(testing::exists(p.priv));
            if (move && item_inside) {
                // The item stays where the other user put it, and the user is told to look.
                EXPECT_TRUE(testing::exists(p.shared + "/away/source/a.jpg"));
                EXPECT_EQ(env.told_user.size(), 1u);
            }
        }
    }
}

// Another user exchanges the container's (or staging folder's) name with a link to the owner's
// Docs at one call of the start's recovery, for every call in turn.
TEST(SharedFolderRecovery, ANameExchangedWithALinkIsNeverFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    for (const bool move : {true, false}) {
        int calls = 0;
        {
            SharedPlace p;
            ASSERT_TRUE(kill_with_hidden_item(p, move));
            RecordingEnv env;
            env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
                ++calls;
                return std::nullopt;
            };
            ASSERT_TRUE(move ? recover_interrupted_moves(env, p.journals)
                             : recover_interrupted_copies(env, p.journals));
        }
        ASSERT_GT(calls, 5);
        int exchanges = 0;
        for (int step = 1; step <= calls; ++step) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + ", exchanged at call " +
                         std::to_string(step));
            SharedPlace p;
            ASSERT_TRUE(kill_with_hidden_item(p, move));
            const std::string hidden = *p.hidden_in(p.shared);
            const std::string link = p.shared + "/link";
            const ino_t docs_source = testing::inode_of(p.docs + "/source");
            const auto before = p.owners_things();
            RecordingEnv env;
            int call = 0;
            env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
                if (++call != step) {
                    return std::nullopt;
                }
                auto exchanged = testing::run_unprivileged([&] {
                    if (::symlink(p.docs.c_str(), link.c_str()) != 0) {
                        return 1;
                    }
                    return ::syscall(SYS_renameat2, AT_FDCWD, link.c_str(), AT_FDCWD,
                                     hidden.c_str(), RENAME_EXCHANGE) == 0
                               ? 0
                               : 1;
                });
                exchanges += exchanged == 0 ? 1 : 0;
                return std::nullopt;
            };
            ASSERT_TRUE(move ? recover_interrupted_moves(env, p.journals)
                             : recover_interrupted_copies(env, p.journals));
            EXPECT_EQ(p.owners_things(), before);
            EXPECT_EQ(testing::inode_of(p.docs + "/source"), docs_source);
            if (move) {
                // The item is home, or still in its container under whichever name it has now.
                int places = 0;
                for (const auto& at : {p.shared + "/album", hidden + "/source", link + "/source"}) {
                    struct stat info {};
                    places += ::lstat(at.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                                      testing::exists(at + "/a.jpg")
                                  ? 1
                                  : 0;
                }
                EXPECT_EQ(places, 1);
            }
        }
        EXPECT_GT(exchanges, 3);
    }
}

// What the version before wrote: a journal without the container's identity and a copy record
// without a claim, each with a claim log in its folder naming an empty folder of the owner's.
// The journals are read and settled; the folder the logs name stays.
TEST(SharedFolderRecovery, JournalsAndRecordsOfTheVersionBeforeAreReadAndTheirClaimLogsNotTrusted) {
    SharedPlace p;
    testing::make_folder(p.journals, 0700);
    const std::string log = claim_log_naming(p.priv, true);

    // A move killed with its item in the container, a claim of the item's name under way.
    const std::string container = p.shared + "/.vantorelk-move-Old123";
    testing::make_folder(container, 0700);
    testing::make_folder(container + "/source", 0755);
    testing::write_file(container + "/source/a.jpg", "a");
    testing::write_file(container + "/claim", log);
    testing::write_file(p.journals + "/move-1-2-3.json",
                        R"({"original":")" + p.shared + R"(/album","quarantine":")" + container +
                            R"(/source","container":")" + container + R"(","target":")" + p.dest +
                            R"(/album","mode":493})");
    // A copy killed while its staging folder held the payload, in both record versions.
    for (const auto& [name, version, identity] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {".vantorelk-Old456", "vantorelk copy record 2", true},
             {".vantorelk-Old789", "vantorelk copy record 1", false}}) {
        const std::string staging = p.dest + "/" + name;
        testing::make_folder(staging, 0700);
        testing::make_folder(staging + "/payload", 0700);
        testing::write_file(staging + "/payload/a.jpg", "a");
        testing::write_file(staging + "/claim", log);
        std::string record = version + '\0' + p.dest + '\0' + name + '\0';
        if (identity) {
            char fields[64];
            std::snprintf(fields, sizeof fields, "%016llx%c%016llx",
                          static_cast<unsigned long long>(testing::device_of(staging)), '\0',
                          static_cast<unsigned long long>(testing::inode_of(staging)));
            record += std::string(fields, 33) + '\0';
        }
        testing::write_file(p.journals + "/copy-1-2-" + name.substr(11), record);
    }

    RecordingEnv env;
    ASSERT_TRUE(recover_interrupted_moves(env, p.journals));
    ASSERT_TRUE(recover_interrupted_copies(env, p.journals));
    EXPECT_TRUE(testing::exists(p.priv));
    EXPECT_EQ(testing::read_file(p.shared + "/album/a.jpg"), "a");
    EXPECT_FALSE(testing::exists(container));
    EXPECT_TRUE(testing::names_in(p.dest).empty());
    EXPECT_TRUE(testing::names_in(p.journals).empty());
    EXPECT_TRUE(env.reports.empty()) << env.reports.front();
    EXPECT_TRUE(env.told_user.empty());
}

}  // namespace
}  // namespace vt::transfer

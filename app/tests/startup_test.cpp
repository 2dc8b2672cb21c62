// The start-up sequence: through the headless driver from empty folders, with a stored
// hotkey that cannot be registered and with a capture folder that cannot be used;
// in-process, the hotkey fallback rule and the steps that only report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app/startup.h"
#include "core/settings.h"
#include "platform/common/os_error.h"
#include "platform/common/user_notices.h"
#include "tests/support/captured_reports.h"
#include "tests/support/case_names.h"
#include "tests/support/driver_process.h"
#include "tests/support/files.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_app.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverProcess;
using testing::read_file;
using testing::TempDir;
using testing::TestApp;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A driver on fresh folders below one temporary root.
class DriverStart : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(temp()); }
    fs::path data() const { return root_ / "data"; }
    fs::path temp() const { return root_ / "tmp"; }
    std::unique_ptr<DriverProcess> launch() {
        return std::make_unique<DriverProcess>(
            std::vector<std::string>{"--data-dir", data().string(), "--temp-dir", temp().string()});
    }
    // The driver's view of windows, tray and shortcuts once start-up has run.
    Json state_of(DriverProcess& driver) {
        driver.send(Json{{"id", 1}, {"control", "state"}});
        auto answer = driver.answer(1);
        EXPECT_TRUE(answer) << "the driver did not answer";
        if (!answer || !answer->contains("ok")) {
            ADD_FAILURE() << (answer ? answer->dump() : "no answer");
            return Json::object();
        }
        return (*answer)["ok"];
    }
    static Json window(const Json& state, const std::string& label) {
        for (const Json& w : state["windows"]) {
            if (w["label"] == label) {
                return w;
            }
        }
        return nullptr;
    }

    TempDir root_;
};

TEST_F(DriverStart, FromAnEmptyDataFolder) {
    auto driver = launch();
    Json state = state_of(*driver);

    // The menu is built with its nine entries.
    ASSERT_TRUE(state["tray"].is_object()) << state.dump();
    EXPECT_EQ(state["tray"]["id"], "main");
    std::vector<std::string> ids;
    for (const Json& item : state["tray"]["menu"]) {
        ids.push_back(item.value("id", "-"));
    }
    EXPECT_THAT(ids, ::testing::ElementsAre("show", "new", "shot", "settings", "update", "-",
                                            "clear", "-", "quit"));
    EXPECT_EQ(state["tray"]["menu"][4]["text"], "Downloads & Updates\u2026");

    // The default hotkey is registered, once.
    EXPECT_EQ(state["hotkey"], kDefaultHotkey);
    EXPECT_EQ(state["shortcuts"].size(), 1u) << state.dump();

    // shelf-0 at the default size, centred on the pointer (960, 540) 40 points below its top.
    Json shelf = window(state, "shelf-0");
    ASSERT_TRUE(shelf.is_object()) << state.dump();
    EXPECT_EQ(shelf["visible"], true);
    EXPECT_EQ(shelf["focused"], false);
    EXPECT_EQ(shelf["size"], Json::array({340, 260}));
    EXPECT_EQ(shelf["position"], Json::array({960 - 170, 540 - 40}));
    EXPECT_EQ(shelf["always_on_top"], true);
    EXPECT_EQ(shelf["all_workspaces"], true);
    EXPECT_EQ(state["windows"].size(), 1u);

    // The drag image in a private capture folder; the journal folder made.
    struct stat info {};
    ASSERT_EQ(::stat((temp() / "vantorelk").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(temp() / "vantorelk" / "drag.png"));
    EXPECT_TRUE(fs::is_directory(data() / "move-journal"));

    // The drag image path the page asks for is that file.
    driver->send(Json{{"id", 2}, {"window", "shelf-0"}, {"command", "drag_icon_path"}});
    auto answer = driver->answer(2);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], (temp() / "vantorelk" / "drag.png").string());

    // "Quit Vantorelk" ends the driver through the quit handshake with status 0.
    driver->send(Json{{"id", 3}, {"control", "tray"}, {"item", "quit"}});
    EXPECT_TRUE(driver->wait_for(
        [](const Json& line) { return line.value("event", "") == "app:lifecycle-starting"; }));
    EXPECT_EQ(driver->wait(), 0);
    EXPECT_EQ(driver->error_output(), "");
    // The default that registered is not written to the store.
    if (fs::exists(data() / kSettingsStore)) {
        EXPECT_FALSE(Json::parse(read_file(data() / kSettingsStore)).contains("hotkey"));
    }
}

TEST_F(DriverStart, AStoredHotkeyThatCannotBeRegisteredFallsBackToTheDefault) {
    write_file(data() / kSettingsStore, R"({"hotkey":"Hyper+Nowhere","accent":"#112233"})");
    auto driver = launch();
    Json state = state_of(*driver);
    EXPECT_EQ(state["hotkey"], kDefaultHotkey);
    EXPECT_EQ(state["shortcuts"].size(), 1u);
    // The default was saved at once, beside the other settings.
    Json stored = Json::parse(read_file(data() / kSettingsStore));
    EXPECT_EQ(stored["hotkey"], kDefaultHotkey);
    EXPECT_EQ(stored["accent"], "#112233");

    EXPECT_EQ(driver->wait(), 0);
    auto lines = lines_of(driver->error_output());
    ASSERT_EQ(lines.size(), 1u) << driver->error_output();
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("Could not register global shortcut Hyper+Nowhere: "));
    EXPECT_GT(lines[0].size(),
              std::string("Could not register global shortcut Hyper+Nowhere: ").size());
}

// Runs `body` in a child process; with `full_volume`, in user and mount namespaces of its
// own with a small tmpfs at `folder`, filled to its last byte. The child's exit status, 77
// when such namespaces are not allowed here.
int in_child(bool full_volume, const fs::path& folder, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (full_volume) {
            if (!testing::enter_own_namespaces() ||
                !testing::mount_small_volume(folder, 64 * 1024)) {
                ::_exit(77);
            }
            std::ofstream filler(folder / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), 1)) {
                filler.flush();
            }
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Interrupted moves are settled before the capture folder is made: a move a kill left in
// its quarantine comes home although the start then stops at the capture folder, whether a
// file is where the folder belongs or the folder's volume has no room left.
TEST_F(DriverStart, AnUnusableCaptureFolderStopsTheStartAfterMoveRecovery) {
    struct Case {
        const char* name;
        bool full_volume;
        std::string error;
    };
    const Case cases[] = {
        {"a file where the capture folder belongs", false, os_error_text(EEXIST)},
        {"a capture folder on a full volume", true, os_error_text(ENOSPC)},
    };
    const fs::path container = root_ / "src" / ".vantorelk-move-AbC123";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "src");
        fs::remove_all(temp() / "vantorelk");
        if (!c.full_volume) {
            write_file(temp() / "vantorelk", "in the way");
        }
        write_file(container / "source", "moved");
        write_file(data() / "move-journal" / "move-1-1-0.json",
                   Json{{"original", (root_ / "src" / "a.txt").string()},
                        {"quarantine", (container / "source").string()},
                        {"container", container.string()},
                        {"target", (root_ / "dest" / "a.txt").string()}}
                       .dump());
        const int outcome = in_child(c.full_volume, temp(), [&] {
            auto driver = launch();
            const int status = driver->wait();
            if (status == 0 || status == -1) {
                std::fprintf(stderr, "the driver ended with %d\n", status);
                return 1;
            }
            if (driver->error_output().find(c.error) == std::string::npos) {
                std::fprintf(stderr, "%s\n", driver->error_output().c_str());
                return 2;
            }
            return 0;
        });
        if (outcome == 77) {
            std::fprintf(stderr, "%s: cannot mount a small file system here\n", c.name);
            fs::remove_all(data() / "move-journal");
            continue;
        }
        EXPECT_EQ(outcome, 0);
        if (!c.full_volume) {
            EXPECT_EQ(read_file(temp() / "vantorelk"), "in the way");
        }
        EXPECT_EQ(read_file(root_ / "src" / "a.txt"), "moved");
        EXPECT_FALSE(fs::exists(container));
        EXPECT_TRUE(fs::is_empty(data() / "move-journal"));
    }
}

// A kill while archives were written left their temporary files; the next start removes
// them (and their work folders) and leaves finished archives alone.
TEST_F(DriverStart, TemporaryArchivesOfAKilledRunAreRemoved) {
    const fs::path capture = temp() / "vantorelk";
    write_file(capture / "zip-1700000000000/.vantorelk-archive.partial", "PK truncated");
    write_file(capture / "zip-1700000000001/Photos.zip", "a finished archive");
    auto driver = launch();
    state_of(*driver);
    EXPECT_FALSE(fs::exists(capture / "zip-1700000000000"));
    EXPECT_EQ(read_file(capture / "zip-1700000000001/Photos.zip"), "a finished archive");
    driver->send(Json{{"id", 2}, {"control", "exit"}});
    EXPECT_EQ(driver->wait(), 0);
}

// Two instances share the capture folder when the guard cannot stop the second (a folder at
// "instance.lock"). The archive the first is writing outlives the second's start and exit;
// only a start with no other instance running sweeps it.
TEST_F(DriverStart, AnArchiveInProgressOutlivesAnotherInstancesStartAndExit) {
    fs::create_directories(data() / "instance.lock");
    const fs::path partial = temp() / "vantorelk/zip-1700000000000/.vantorelk-archive.partial";
    auto first = launch();
    state_of(*first);
    write_file(partial, "PK in progress");  // as the first instance's running zip job leaves it

    auto second = launch();
    state_of(*second);
    EXPECT_EQ(read_file(partial), "PK in progress");
    second->close_input();
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(read_file(partial), "PK in progress");
    first->close_input();
    EXPECT_EQ(first->wait(), 0);

    auto alone = launch();
    state_of(*alone);
    EXPECT_FALSE(fs::exists(partial.parent_path()));
    alone->close_input();
    EXPECT_EQ(alone->wait(), 0);
}

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) {
            files[fs::relative(it->path(), root).string()] = read_file(it->path());
        }
    }
    return files;
}

// Where the single-instance guard cannot lock (here a folder at "instance.lock"), a second
// launch runs as an instance of its own. Its start must leave the first one's live copies
// and moves alone: each answer of the first is ok with the whole tree there, or a failure
// that lost nothing.
TEST_F(DriverStart, AnInstanceTheGuardCannotStopLeavesTheOthersWorkAlone) {
    fs::create_directories(data() / "instance.lock");
    const fs::path tree = root_ / "tree";
    for (int i = 0; i < 80; ++i) {
        write_file(tree / ("sub" + std::to_string(i % 4)) / ("file-" + std::to_string(i)),
                   std::string(4096 + i * 131, static_cast<char>('a' + i % 26)));
    }
    const auto whole = tree_of(tree);
    // Whether `at` holds the tree as it was; what is there is told when it does not.
    auto is_whole = [&](const fs::path& at) -> ::testing::AssertionResult {
        const auto there = tree_of(at);
        if (there == whole) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << at << " holds " << there.size() << " of the " << whole.size() << " files"
               << (there.size() == whole.size() ? ", some of them changed" : "");
    };
    auto first = launch();
    state_of(*first);

    std::atomic<bool> starting{true};
    std::thread starts([&] {
        for (int i = 0; i < 20; ++i) {
            auto second = launch();
            state_of(*second);
            second->close_input();
            EXPECT_EQ(second->wait(), 0);
            EXPECT_NE(second->error_output().find(
                          "Interrupted moves and copies are left alone: another instance holds " +
                          (data() / "journals.lock").string()),
                      std::string::npos)
                << second->error_output();
        }
        starting = false;
    });
    int id = 10;
    int rounds = 0;
    auto run = [&](const char* command, const fs::path& from, const fs::path& dest) {
        fs::create_directories(dest);
        first->send(Json{{"id", ++id},
                         {"command", command},
                         {"args", {{"paths", {from.string()}}, {"dest", dest.string()}}}});
        auto answer = first->answer(id, 60s);
        EXPECT_TRUE(answer) << command << ": no answer";
        return answer ? *answer : Json(nullptr);
    };
    while (starting || rounds < 3) {
        ++rounds;
        SCOPED_TRACE("round " + std::to_string(rounds));
        const fs::path copies = root_ / ("copies-" + std::to_string(rounds));
        Json copied = run("copy_to", tree, copies);
        if (copied.contains("ok")) {
            EXPECT_TRUE(is_whole(copies / "tree"));
            EXPECT_EQ(std::distance(fs::directory_iterator(copies), {}), 1);
        }
        EXPECT_TRUE(is_whole(tree));

        const fs::path moved = root_ / ("moved-" + std::to_string(rounds));
        Json answer = run("move_to", tree, moved);
        if (answer.contains("ok")) {
            EXPECT_TRUE(is_whole(moved / "tree"));
            EXPECT_FALSE(fs::exists(tree));
            fs::rename(moved / "tree", tree);
        } else {
            // Nothing lost: the tree is whole where it was, or where it went.
            EXPECT_TRUE(is_whole(tree) || is_whole(moved / "tree")) << answer.dump();
            if (!fs::exists(tree)) {
                fs::rename(moved / "tree", tree);
            }
        }
        EXPECT_FALSE(copied.contains("error")) << copied.dump();
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
    }
    starts.join();
    first->close_input();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(first->error_output().find("retained"), std::string::npos) << first->error_output();
}

// ---- in-process: the hotkey rule ---------------------------------------------------------

struct HotkeyCase {
    const char* title;
    std::optional<Json> stored;  // none: no `hotkey` in the store
    bool stored_taken;           // the stored text's combination is held elsewhere
    bool default_taken;
    std::optional<std::string> registered;  // `current_hotkey` afterwards
    std::vector<std::string> failed;        // one line on standard error for each, in order
    std::optional<Json> stored_after;       // `hotkey` in the saved file (none: absent)
    bool saved;                             // "settings.json" was saved by start-up
};

// Printed by its name, so test listings read as the table does.
void PrintTo(const HotkeyCase& c, std::ostream* os) {
    *os << c.title;
}

class HotkeyAtStart : public ::testing::TestWithParam<HotkeyCase> {};

TEST_P(HotkeyAtStart, FollowsTheFallbackRule) {
    const HotkeyCase& c = GetParam();
    TestApp test;
    if (c.stored) {
        write_file(test.data() / kSettingsStore, Json{{"hotkey", *c.stored}}.dump());
    }
    auto& shortcuts = *test.platform().shortcuts;
    if (c.stored_taken) {
        shortcuts.mark_taken(*shortcuts.parse(c.stored->get<std::string>()));
    }
    if (c.default_taken) {
        shortcuts.mark_taken(*shortcuts.parse(kDefaultHotkey));
    }
    const std::size_t saves_before = test.faults().calls(Fault::store_save, kSettingsStore);

    testing::CapturedReports reports;
    auto started = test.start();
    ASSERT_TRUE(started) << started.error().text;

    EXPECT_EQ(**test.state()->current_hotkey.lock(), c.registered);
    EXPECT_EQ(shortcuts.registered().size(), c.registered ? 1u : 0u);
    // The status-bar menu shows the hotkey in effect, none when none could be registered.
    auto tray = test.platform().tray->state();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->menu.front().id, "show");
    EXPECT_EQ(tray->menu.front().accelerator, c.registered.value_or(""));
    auto lines = reports.lines();
    ASSERT_EQ(lines.size(), c.failed.size()) << reports.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = "Could not register global shortcut " + c.failed[i] + ": ";
        auto parsed = shortcuts.parse(c.failed[i]);
        if (!parsed) {
            EXPECT_EQ(lines[i], prefix + parsed.error().text);
        } else {
            EXPECT_THAT(lines[i], ::testing::StartsWith(prefix));
            EXPECT_GT(lines[i].size(), prefix.size());
        }
    }
    EXPECT_EQ(test.faults().calls(Fault::store_save, kSettingsStore) - saves_before,
              c.saved ? 1u : 0u);
    if (c.saved || c.stored) {
        Json file = Json::parse(read_file(test.data() / kSettingsStore));
        EXPECT_EQ(file.contains("hotkey") ? std::optional<Json>(file["hotkey"]) : std::nullopt,
                  c.stored_after);
    }
}

const std::string kDefault = kDefaultHotkey;

INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyAtStart,
    ::testing::Values(
        HotkeyCase{"NoneStoredTheDefaultRegisters",
                   std::nullopt,
                   false,
                   false,
                   kDefault,
                   {},
                   std::nullopt,
                   false},
        HotkeyCase{"AStoredOneRegisters",
                   Json("Ctrl+Alt+K"),
                   false,
                   false,
                   "Ctrl+Alt+K",
                   {},
                   Json("Ctrl+Alt+K"),
                   false},
        HotkeyCase{"AStoredOneThatDoesNotParse",
                   Json("Hyper+Nowhere"),
                   false,
                   false,
                   kDefault,
                   {"Hyper+Nowhere"},
                   Json(kDefault),
                   true},
        HotkeyCase{
            "AStoredEmptyText", Json(""), false, false, kDefault, {""}, Json(kDefault), true},
        HotkeyCase{"AStoredOneAndTheDefaultBothTaken",
                   Json("Ctrl+Alt+K"),
                   true,
                   true,
                   std::nullopt,
                   {"Ctrl+Alt+K"},
                   Json("Ctrl+Alt+K"),
                   false},
        HotkeyCase{"NoneStoredAndTheDefaultTaken",
                   std::nullopt,
                   false,
                   true,
                   std::nullopt,
                   {"CmdOrCtrl+Shift+D"},
                   std::nullopt,
                   false},
        HotkeyCase{"AStoredNumberUsesTheDefaultAndStays",
                   Json(5),
                   false,
                   false,
                   kDefault,
                   {},
                   Json(5),
                   false}),
    [](const auto& info) { return vt::testing::sanitized(info.param.title); });

TEST(StartUp, AJournalFolderThatCannotBeMadeIsOnlyReported) {
    TestApp test;
    write_file(test.data(), "a file where the data folder belongs");
    testing::CapturedReports reports;
    auto started = test.start();
    ASSERT_TRUE(started) << started.error().text;
    auto lines = reports.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], ::testing::StartsWith("Could not prepare move recovery directory: "));
    // The rest of start-up ran as usual.
    EXPECT_TRUE(test.platform().tray->state());
    EXPECT_TRUE(test.desktop().window("shelf-0")->visible);
}

// The data folder holds stores and journals that name the user's files.
TEST(StartUp, TheDataFolderIsPrivateWhetherItIsMadeOrWasThere) {
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "there with 0755" : "made at start");
        TestApp test;
        fs::remove_all(test.data());
        if (existed) {
            fs::create_directories(test.data());
            ASSERT_EQ(::chmod(test.data().c_str(), 0755), 0);
        }
        const mode_t old_mask = ::umask(022);
        auto started = test.start();
        ::umask(old_mask);
        ASSERT_TRUE(started) << started.error().text;
        struct stat info {};
        ASSERT_EQ(::stat(test.data().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::is_directory(test.data() / "move-journal"));
    }
}

// Told on standard error alone, these would never reach a desktop user.
TEST(StartUp, ADamagedStoreAndAnItemLeftHiddenAreShownInOneDialog) {
    TestApp test;
    (void)take_user_notices();  // nothing another test left
    write_file(test.data() / "settings.json", "{ not json");
    // A move interrupted with the item in quarantine, and something else now in its place.
    const fs::path files = test.temp() / "files";
    const fs::path container = files / ".vantorelk-move-AbCd12";
    write_file(files / "report.txt", "a newer report");
    write_file(container / "source", "the moved report");
    fs::create_directories(test.temp() / "dest");
    write_file(test.data() / "move-journal" / "move-1-2-3.json",
               Json{{"original", (files / "report.txt").string()},
                    {"quarantine", (container / "source").string()},
                    {"container", container.string()},
                    {"target", (test.temp() / "dest" / "report.txt").string()}}
                   .dump());
    {
        testing::CapturedReports quiet;
        ASSERT_TRUE(test.start());
    }

    ASSERT_TRUE(test.platform().dialogs->wait_for_dialogs(1));
    auto shown = test.platform().dialogs->dialogs();
    ASSERT_EQ(shown.size(), 1u);
    const MessageDialog& dialog = shown[0].message;
    EXPECT_EQ(dialog.title, kStartNoticeTitle);
    EXPECT_EQ(dialog.kind, DialogKind::warning);
    EXPECT_THAT(dialog.message,
                ::testing::HasSubstr("The store " + (test.data() / "settings.json").string() +
                                     " is damaged"));
    EXPECT_THAT(dialog.message,
                ::testing::HasSubstr("An interrupted move left " + (files / "report.txt").string() +
                                     " in the hidden folder " + container.string()));
    EXPECT_EQ(read_file(container / "source"), "the moved report");

    // Said once: a later start with nothing new shows nothing.
    TestApp again;
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(again.platform().dialogs->dialogs().empty());
}

TEST(StartUp, AnEarlierDragImageIsReplaced) {
    TestApp test;
    write_file(test.temp() / "vantorelk" / "drag.png", "old content");
    ASSERT_TRUE(test.start());
    const std::string image = read_file(test.temp() / "vantorelk" / "drag.png");
    EXPECT_NE(image, "old content");
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace vt

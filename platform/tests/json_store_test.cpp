/*
 * Tests JsonStoreService and the shared Store objects it hands out. The tests cover one instance
 * per file name, copies on read, two-space output in insertion order, a save delayed after each
 * change, atomic replacement in an owner-only folder, and the handling of damaged, unusable,
 * linked or special files. Every test builds its service through the fixture. The fixture points
 * the service at a temporary folder and gives it a clock the test moves by hand. It also supplies
 * a fixed wall clock that fixes the suffix of set-aside files, a sink that collects reported
 * messages, and a hook that injects open or save failures by store name.
 */
#include "platform/common/json_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using testing::read_file;

// Writes the bytes as given, in binary mode so no newline is translated. The unnamed stream closes
// at the end of the statement, so the file is complete before the next line reads it.
void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A store service on a temporary data folder, with a hand-driven clock and no timer
// thread unless a test asks for the real one.
class JsonStoreTest : public ::testing::Test {
  protected:
    // The store folder sits two levels under the temporary folder. This lets a test block or
    // remove its parent, data, on its own.
    fs::path data_dir() const { return folder_.path() / "data" / "com.vantorelk.app"; }

    // By default the clock reads now_, so delays pass only when a test moves now_ and calls
    // run_due_saves. With timer_thread the clock is cleared, and the service then saves on real
    // time, which TheTimerThreadSavesAfterTheDelay measures with steady_clock.
    std::unique_ptr<JsonStoreService> make_service(bool timer_thread = false) {
        JsonStoreOptions options;
        options.data_dir = [dir = data_dir()]() -> Result<fs::path> { return dir; };
        options.now = [this] { return now_; };
        options.timer_thread = timer_thread;
        if (timer_thread) {
            options.now = nullptr;
        }
        // Every message the service reports is appended to reports_. Tests can then check both the
        // text and that a problem was told only once.
        options.report = [this](std::string_view line) { reports_.emplace_back(line); };
        // A fixed wall time makes the suffix given to set-aside damaged files predictable, and the
        // damaged-file tests spell that suffix out.
        options.wall_clock = [] {
            using namespace std::chrono;
            return sys_days{year{2026} / 12 / 16} + 12h + 30min + 5s;
        };
        // Returning an Error makes the given operation fail for exactly the store named
        // fail_name_, and nullopt lets it proceed. Tests switch a failure on or off by changing
        // the two fields mid-test.
        options.fault_hook = [this](StoreOperation operation,
                                    std::string_view name) -> std::optional<Error> {
            if (operation == fail_operation_ && name == fail_name_) {
                const char* shown = operation == StoreOperation::open ? "open" : "save";
                return Error{ErrorKind::other, std::string("injected ") + shown + " failure", 0};
            }
            return std::nullopt;
        };
        return std::make_unique<JsonStoreService>(std::move(options));
    }

    // Opens a store that must open, printing the service's error text if it does not. Tests that
    // expect a refusal call service.open directly instead.
    std::shared_ptr<Store> open(JsonStoreService& service, std::string_view name) {
        auto store = service.open(name);
        EXPECT_TRUE(store.has_value()) << store.error().text;
        return *store;
    }

    testing::TempDir folder_;
    std::vector<std::string> reports_;
    // The hand-driven time starts one hour after the steady clock's zero point. Tests move it
    // forward to arm saves and to make them due.
    SteadyTime now_ = SteadyTime{} + 1h;
    // While set, fault_hook fails this operation for the store named fail_name_.
    std::optional<StoreOperation> fail_operation_;
    std::string fail_name_;
};

TEST_F(JsonStoreTest, OneSharedInstancePerName) {
    auto service = make_service();
    auto first = open(*service, "settings.json");
    auto second = open(*service, "settings.json");
    auto other = open(*service, "shelves.json");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), other.get());

    // first and second are the same object, so the value set here is read back through second at
    // once. shelves.json keeps its own contents.
    first->set("alwaysOnTop", false);
    EXPECT_EQ(second->get("alwaysOnTop"), Json(false));  // before any save
    EXPECT_FALSE(other->has("alwaysOnTop"));
}

TEST_F(JsonStoreTest, ReadsGiveCopiesAndEditsBehave) {
    auto service = make_service();
    auto store = open(*service, "settings.json");
    store->set("list", Json::array({1, 2}));
    // get returns a copy: pushing 3 onto it leaves the stored array at two elements.
    auto copy = store->get("list");
    copy->push_back(3);
    EXPECT_EQ(store->get("list"), Json::array({1, 2}));
    EXPECT_EQ(store->get("missing"), std::nullopt);
    // A missing key gives nullopt, whereas a stored null gives Json(nullptr), so the two cases can
    // be told apart.
    store->set("none", nullptr);
    EXPECT_EQ(store->get("none"), Json(nullptr));  // a stored null is present
    // list and none make the count 2.
    EXPECT_EQ(store->length(), 2u);
    // remove tells whether the key was there: true the first time, false once it is gone.
    EXPECT_TRUE(store->remove("list"));
    EXPECT_FALSE(store->remove("list"));
    store->clear();
    EXPECT_EQ(store->length(), 0u);
}

TEST_F(JsonStoreTest, WritesPrettyJsonWithTwoSpacesInInsertionOrder) {
    auto service = make_service();
    auto store = open(*service, "settings.json");
    store->set("zeta", 1);
    store->set("alpha", Json{{"x", Json::array({true, "s"})}});
    store->set("zeta", 2);  // an update keeps its place
    ASSERT_TRUE(store->save().has_value());
    // Each nesting level adds two spaces of indent, and the text ends at the closing brace with no
    // trailing newline.
    EXPECT_EQ(read_file(data_dir() / "settings.json"),
              "{\n  \"zeta\": 2,\n  \"alpha\": {\n    \"x\": [\n      true,\n      \"s\"\n    ]\n"
              "  }\n}");

    // A new process reads the file in its order.
    auto reopened = make_service();
    // A fresh service reads the file again, so the order seen comes from the file rather than from
    // memory.
    auto entries = open(*reopened, "settings.json")->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "zeta");
    EXPECT_EQ(entries[1].first, "alpha");
}

TEST_F(JsonStoreTest, FilesWithoutAnObjectOpenEmptyAndStayUntilSomethingIsSet) {
    // Truncated JSON, an array, a string, null, empty text and two stray bytes all lack a
    // top-level object.
    const std::string contents[] = {"{\"a\": ", "[1, 2]", "\"text\"", "null", "", "\xff\xfe"};
    for (const auto& content : contents) {
        fs::create_directories(data_dir());
        write_text(data_dir() / "settings.json", content);
        {
            auto service = make_service();
            auto store = open(*service, "settings.json");
            EXPECT_EQ(store->length(), 0u) << content;
            // Opening an unusable file does not count as a change, so save_all leaves its content
            // exactly as it was.
            service->save_all();
            EXPECT_EQ(read_file(data_dir() / "settings.json"), content) << "replaced: " << content;
            // Only after a set is the store written, and the old content is replaced by an object.
            store->set("hotkey", "Ctrl+D");
            service->save_all();
            EXPECT_EQ(read_file(data_dir() / "settings.json"), "{\n  \"hotkey\": \"Ctrl+D\"\n}");
        }
    }
}

TEST_F(JsonStoreTest, AMissingFileOpensEmptyAndIsNotCreatedUnlessChanged) {
    auto service = make_service();
    auto store = open(*service, "shelves.json");
    EXPECT_EQ(store->length(), 0u);
    // Opening alone marks nothing to save, so no file is created for a store that was never
    // changed.
    service->save_all();
    EXPECT_FALSE(fs::exists(data_dir() / "shelves.json"));
}

TEST_F(JsonStoreTest, EachChangeRestartsTheHundredMillisecondDelay) {
    auto service = make_service();
    auto store = open(*service, "settings.json");
    SteadyTime start = now_;
    store->set("a", 1);
    // A change schedules the save 100ms after the clock's current time.
    EXPECT_EQ(service->pending_save("settings.json"), start + 100ms);

    now_ = start + 60ms;
    // A second change at 60ms moves the due time to 60 + 100 = 160ms. Running due saves at 100ms
    // and at 159ms therefore writes nothing.
    store->set("b", 2);
    EXPECT_EQ(service->pending_save("settings.json"), start + 160ms);
    service->run_due_saves(start + 100ms);
    service->run_due_saves(start + 159ms);
    EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));

    // At exactly the due time the save runs. Both changes go out in one write, and the pending
    // save is cleared.
    service->run_due_saves(start + 160ms);
    EXPECT_EQ(read_file(data_dir() / "settings.json"), "{\n  \"a\": 1,\n  \"b\": 2\n}");
    EXPECT_EQ(service->pending_save("settings.json"), std::nullopt);

    // notify_changed arms the same delayed save.
    now_ = start + 1s;
    store->notify_changed();
    // The due time of 1s + 100ms counts from the clock at the call, not from the earlier save.
    EXPECT_EQ(service->pending_save("settings.json"), start + 1s + 100ms);
}

TEST_F(JsonStoreTest, TheTimerThreadSavesAfterTheDelay) {
    auto service = make_service(/*timer_thread=*/true);
    auto store = open(*service, "settings.json");
    auto changed_at = std::chrono::steady_clock::now();
    store->set("a", 1);
    fs::path file = data_dir() / "settings.json";
    // Polls every 2ms for up to 10s, so a slow machine does not fail the test, while a save that
    // never comes still ends the wait.
    while (!fs::exists(file) && std::chrono::steady_clock::now() < changed_at + 10s) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(fs::exists(file));
    // The file must not appear before 100ms have passed since the change.
    EXPECT_GE(std::chrono::steady_clock::now() - changed_at, 100ms);
    EXPECT_EQ(read_file(file), "{\n  \"a\": 1\n}");
}

TEST_F(JsonStoreTest, SaveAllWritesChangedStoresAndIgnoresFailures) {
    auto service = make_service();
    auto failing = open(*service, "a.json");
    auto changed = open(*service, "b.json");
    auto untouched = open(*service, "c.json");
    failing->set("k", 1);
    changed->set("k", 2);
    // Only a.json is made to fail. b.json is still written, and c.json, never changed, gets no
    // file.
    fail_operation_ = StoreOperation::save;
    fail_name_ = "a.json";
    service->save_all();
    EXPECT_FALSE(fs::exists(data_dir() / "a.json"));
    EXPECT_EQ(read_file(data_dir() / "b.json"), "{\n  \"k\": 2\n}");
    EXPECT_FALSE(fs::exists(data_dir() / "c.json"));

    // The failed store still counts as changed; the next save-all writes it.
    fail_operation_.reset();
    service->save_all();
    EXPECT_EQ(read_file(data_dir() / "a.json"), "{\n  \"k\": 1\n}");
}

TEST_F(JsonStoreTest, SaveReplacesTheFileAtomicallyInAPrivateFolder) {
    auto service = make_service();
    auto store = open(*service, "settings.json");
    store->set("v", 1);
    ASSERT_TRUE(store->save().has_value());
    struct stat folder_status {};
    // The service creates the data folder with owner-only access, 0700.
    ASSERT_EQ(::stat(data_dir().c_str(), &folder_status), 0);
    EXPECT_EQ(folder_status.st_mode & 0777, 0700u);

    // A reader holding the old file keeps the old contents: the file was replaced whole.
    std::ifstream old_reader(data_dir() / "settings.json");
    store->set("v", 2);
    ASSERT_TRUE(store->save().has_value());
    // The stream opened before the second save still reads the first contents. This holds only if
    // the file was replaced as a whole rather than rewritten in place.
    std::string old_text((std::istreambuf_iterator<char>(old_reader)), {});
    EXPECT_EQ(old_text, "{\n  \"v\": 1\n}");
    EXPECT_EQ(read_file(data_dir() / "settings.json"), "{\n  \"v\": 2\n}");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

TEST_F(JsonStoreTest, AFailedReplaceLeavesNoTemporaryFileAndGivesTheSystemText) {
    // A folder in the file's place makes the final rename fail after the data is written.
    fs::create_directories(data_dir() / "settings.json");
    write_text(data_dir() / "settings.json" / "keep", "kept");
    auto service = make_service();
    auto store = open(*service, "settings.json");
    store->set("v", 2);
    auto saved = store->save();
    ASSERT_FALSE(saved.has_value());
    // The message names the store and adds the system's description and error number for the
    // failed step.
    EXPECT_EQ(saved.error().text,
              "could not save the store settings.json: Is a directory (os error 21)");
    // The folder in the way and its contents are untouched. The single remaining entry shows the
    // temporary file was removed.
    EXPECT_EQ(read_file(data_dir() / "settings.json" / "keep"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// A data folder that cannot be used is told as such, once; no store opens from it and
// nothing is kept aside, and the store opens as soon as the folder can be used.
TEST_F(JsonStoreTest, ADataFolderThatCannotBeUsedIsToldAndOpensNoStore) {
    // Each case blocks this parent of the data folder, so the service can neither create nor enter
    // the folder below it.
    const fs::path parent = folder_.path() / "data";
    struct Case {
        const char* name;
        std::function<void()> block;
        std::string reason;
    };
    // One case puts a plain file where the parent folder should be. The other makes the data
    // folder a link whose target names itself.
    const Case cases[] = {
        {"below a file", [&] { write_text(parent, "a file, not a folder"); },
         "Not a directory (os error 20)"},
        {"a link to itself",
         [&] {
             fs::create_directories(parent);
             // The relative target is resolved beside the link, which is the link itself, so
             // following it loops.
             fs::create_symlink("com.vantorelk.app", data_dir());
         },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        c.block();
        reports_.clear();
        auto service = make_service();
        const std::string trouble =
            "the folder " + data_dir().string() + " cannot be used: " + c.reason;
        // settings.json is opened twice and shelves.json once, and each open is refused with the
        // same text. The reports below hold a single message, so the trouble is told once per
        // service, not once per open or per name.
        for (std::string_view name : {"settings.json", "settings.json", "shelves.json"}) {
            auto refused = service->open(name);
            ASSERT_FALSE(refused.has_value()) << name;
            EXPECT_EQ(refused.error().text, trouble);
        }
        EXPECT_EQ(reports_, (std::vector<std::string>{
                                "The store settings.json cannot be opened, so the defaults are "
                                "used: " +
                                trouble}));
        // Once the blockage is gone, the same service opens the store, so an earlier refusal is
        // not remembered.
        fs::remove_all(parent);
        auto store = open(*service, "settings.json");
        store->set("v", 1);
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(read_file(data_dir() / "settings.json"), "{\n  \"v\": 1\n}");
        EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
    }
}

TEST_F(JsonStoreTest, OpenFailsWithoutADataFolderOrByInjection) {
    // A service given only a data-folder function that fails passes that function's error text
    // through unchanged.
    JsonStoreService without_folder([]() -> Result<fs::path> {
        return fail(ErrorKind::not_found, "the home folder could not be determined");
    });
    auto refused = without_folder.open("settings.json");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "the home folder could not be determined");

    auto service = make_service();
    fail_operation_ = StoreOperation::open;
    fail_name_ = "settings.json";
    // The injected failure refuses only the named store, and shelves.json still opens.
    auto injected = service->open("settings.json");
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().text, "injected open failure");
    EXPECT_TRUE(service->open("shelves.json").has_value());

    // The hook now fails saves rather than opens for settings.json. The store therefore opens, and
    // its save returns the injected text.
    fail_operation_ = StoreOperation::save;
    auto store = open(*service, "settings.json");
    EXPECT_EQ(store->save().error().text, "injected save failure");
}

TEST_F(JsonStoreTest, NamesArePlainFileNames) {
    auto service = make_service();
    // Names with a separator, a parent reference, an absolute path or no text at all are all
    // refused, with the name quoted in the message.
    for (std::string_view name : {"../escape.json", "sub/x.json", "", "..", "/etc/passwd"}) {
        auto refused = service->open(name);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().text, "invalid store name \"" + std::string(name) + "\"");
    }
}

TEST_F(JsonStoreTest, ReadsAndWritesFromManyThreads) {
    auto service = make_service();
    auto store = open(*service, "settings.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each write their own key, read the next thread's key and list all entries,
        // 500 times over.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                store->set("k" + std::to_string(t), i);
                (void)store->get("k" + std::to_string((t + 1) % 4));
                (void)store->entries();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(store->save().has_value());
    // A fresh service reads k3 from the saved file as 499, the last value its thread wrote.
    EXPECT_EQ(open(*make_service(), "settings.json")->get("k3"), Json(499));
}

// reason is the text expected inside the parentheses of the damage report.
struct DamagedCase {
    std::string name;
    std::string content;
    std::string reason;
};

TEST_F(JsonStoreTest, ADamagedFileIsToldKeptAsideAtTheFirstSaveAndTheDefaultsUsed) {
    // 100000 levels is far past the 64-level limit of the parser.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const DamagedCase cases[] = {
        {"truncated", "{\"hotkey\": \"Alt+S\", \"theme\": \"da", "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"no_object", "[1, 2]", "no JSON object"},
        {"nested_too_deep", "{\"a\": " + deep + "}", "nested deeper than 64 levels"},
        {"too_big", "{\"a\": \"" + std::string(JsonStoreService::kMaxStoreBytes, 'x') + "\"}",
         "larger than 16 MiB"},
    };
    const fs::path file = data_dir() / "settings.json";
    // The set-aside name is the store name followed by a suffix taken from the fixture's fixed
    // wall clock.
    const fs::path kept = data_dir() / "settings.json.damaged-20261216T123005Z";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        write_text(file, c.content);
        reports_.clear();
        auto service = make_service();
        auto store = open(*service, "settings.json");
        EXPECT_EQ(store->length(), 0u);
        // The damage is reported once, at open, with its reason and the name the file will be kept
        // under.
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0], "The store " + file.string() + " is damaged (" + c.reason +
                                   "): the defaults are used, and the file is kept as "
                                   "settings.json.damaged-20261216T123005Z at the next save");

        // Nothing is touched until something changed; then the damaged file is kept.
        service->save_all();
        EXPECT_EQ(read_file(file), c.content);
        store->set("hotkey", "Ctrl+D");
        service->save_all();
        EXPECT_EQ(read_file(file), "{\n  \"hotkey\": \"Ctrl+D\"\n}");
        // The first save after a change moves the damaged content aside under the kept name and
        // writes the new object in its place.
        EXPECT_EQ(read_file(kept), c.content);
        store->set("hotkey", "Ctrl+E");
        ASSERT_TRUE(store->save().has_value());
        // A second save must not overwrite the kept file, which still holds the damaged content.
        EXPECT_EQ(read_file(kept), c.content);  // set aside once, not replaced by later saves
    }
}

TEST_F(JsonStoreTest, AnEarlierSetAsideFileIsNeverReplaced) {
    fs::create_directories(data_dir());
    write_text(data_dir() / "shelves.json", "{\"shelf-1\": ");
    write_text(data_dir() / "shelves.json.damaged-20261216T123005Z", "earlier");
    auto service = make_service();
    auto store = open(*service, "shelves.json");
    // clear on an already empty store still counts as a change, so save_all writes the empty
    // object.
    store->clear();
    service->save_all();
    EXPECT_EQ(read_file(data_dir() / "shelves.json"), "{}");
    EXPECT_EQ(read_file(data_dir() / "shelves.json.damaged-20261216T123005Z"), "earlier");
    // The kept name is already taken, so the damaged content goes to the same name with -1
    // appended, and the earlier file stays as it was.
    EXPECT_EQ(read_file(data_dir() / "shelves.json.damaged-20261216T123005Z-1"), "{\"shelf-1\": ");
}

TEST_F(JsonStoreTest, APipeOrADeviceInTheStoresPlaceIsRefusedWithoutBlocking) {
    fs::create_directories(data_dir());
    const fs::path fifo = folder_.path() / "pipe";
    // settings.json is a pipe itself, shelves.json is a link to a pipe, and zero.json is a link to
    // a device that never ends. A plain read of any of them could block or run on without end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((data_dir() / "settings.json").c_str(), 0600), 0);
    fs::create_symlink(fifo, data_dir() / "shelves.json");
    fs::create_symlink("/dev/zero", data_dir() / "zero.json");
    auto service = make_service();
    for (std::string_view name : {"settings.json", "shelves.json", "zero.json"}) {
        SCOPED_TRACE(name);
        // Opening runs on another thread so that a blocking read cannot hang the test. After 10s
        // the open is treated as blocked.
        auto opening = std::async(std::launch::async, [&] { return service->open(name); });
        if (opening.wait_for(10s) != std::future_status::ready) {
            // Unblock the reader so the test can end.
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            int other = ::open((data_dir() / "settings.json").c_str(), O_WRONLY | O_NONBLOCK);
            ::close(writer);
            ::close(other);
            FAIL() << "opening the store blocked";
        }
        auto store = opening.get();
        ASSERT_TRUE(store.has_value());
        // Each special file opens as an empty store and is reported as damaged because it is not a
        // regular file.
        EXPECT_EQ((*store)->length(), 0u);
    }
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_THAT(reports_[0], ::testing::HasSubstr("is damaged (not a regular file)"));

    // Saving replaces the pipe and the link to one by files; nothing is written through.
    for (std::string_view name : {"settings.json", "shelves.json"}) {
        auto store = open(*service, name);
        store->set("v", 1);
        ASSERT_TRUE(store->save().has_value()) << name;
        const fs::path file = data_dir() / name;
        // symlink_status looks at the entry itself, so a regular file here means the pipe or link
        // was replaced rather than written through.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << name;
        EXPECT_EQ(read_file(file), "{\n  \"v\": 1\n}");
    }
    // The pipe and the link were moved aside under the damaged name and are still a pipe and a
    // link. The outside pipe stays where it was.
    EXPECT_TRUE(
        fs::is_fifo(fs::symlink_status(data_dir() / "settings.json.damaged-20261216T123005Z")));
    EXPECT_TRUE(
        fs::is_symlink(fs::symlink_status(data_dir() / "shelves.json.damaged-20261216T123005Z")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(JsonStoreTest, ASymbolicLinkInTheStoresPlaceIsSavedThrough) {
    const fs::path elsewhere = folder_.path() / "dotfiles";
    fs::create_directories(elsewhere);
    fs::create_directories(data_dir());
    write_text(elsewhere / "settings.json", "{\"theme\": \"dark\"}");
    // A relative link target is resolved from the link's own folder, which here reaches dotfiles
    // two levels up.
    fs::create_symlink("../../dotfiles/settings.json", data_dir() / "settings.json");
    fs::create_symlink(elsewhere / "shelves.json", data_dir() / "shelves.json");  // dangling

    auto service = make_service();
    auto settings = open(*service, "settings.json");
    EXPECT_EQ(settings->get("theme"), Json("dark"));
    settings->set("hotkey", "Ctrl+D");
    auto shelves = open(*service, "shelves.json");
    shelves->set("shelf-1", Json::array());
    service->save_all();

    // Saving writes to where each link leads and keeps both links in place. The dangling link's
    // target is created by the save.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data_dir() / "settings.json")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data_dir() / "shelves.json")));
    EXPECT_EQ(read_file(elsewhere / "settings.json"),
              "{\n  \"theme\": \"dark\",\n  \"hotkey\": \"Ctrl+D\"\n}");
    EXPECT_EQ(read_file(elsewhere / "shelves.json"), "{\n  \"shelf-1\": []\n}");
    // A link to a regular file, or to nothing yet, is not damage, so nothing is reported.
    EXPECT_TRUE(reports_.empty());
}

TEST_F(JsonStoreTest, ADamagedStoreReachedThroughALinkIsToldAndKeptWhereTheLinkLeads) {
    const fs::path elsewhere = folder_.path() / "dotfiles";
    fs::create_directories(elsewhere);
    fs::create_directories(data_dir());
    write_text(elsewhere / "settings.json", "{\"theme\": ");
    fs::create_symlink(elsewhere / "settings.json", data_dir() / "settings.json");

    auto service = make_service();
    auto store = open(*service, "settings.json");
    ASSERT_EQ(reports_.size(), 1u);
    // The report names both the link and its target. The kept name lies beside the target, not
    // beside the link.
    EXPECT_EQ(reports_[0], "The store " + (data_dir() / "settings.json").string() + " (a link to " +
                               (elsewhere / "settings.json").string() +
                               ") is damaged (not valid JSON): the defaults are used, and the "
                               "file is kept as " +
                               (elsewhere / "settings.json.damaged-20261216T123005Z").string() +
                               " at the next save");
    store->set("hotkey", "Ctrl+D");
    service->save_all();
    // The link survives the save. The damaged content is kept beside the target, and the target
    // receives the new object.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data_dir() / "settings.json")));
    EXPECT_EQ(read_file(elsewhere / "settings.json.damaged-20261216T123005Z"), "{\"theme\": ");
    EXPECT_EQ(read_file(elsewhere / "settings.json"), "{\n  \"hotkey\": \"Ctrl+D\"\n}");
}

// A save killed between writing its temporary and renaming it leaves the temporary behind;
// the next open of that store removes it once its writer is gone, and nothing else.
TEST_F(JsonStoreTest, TemporariesOfAWriterThatIsGoneAreRemovedAtOpen) {
    // A child that exits at once and is waited for gives a process id whose writer is gone.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(::getpid());
    fs::create_directories(data_dir());
    write_text(data_dir() / "settings.json", "{\"theme\": \"dark\"}");
    struct Case {
        std::string name;
        bool removed;
    };
    // Temporary names take the form .<store>.tmp-<pid>-<number>. The rows marked true are complete
    // names for this store whose pid is gone, with any number after the pid.
    const Case cases[] = {
        {".settings.json.tmp-" + dead + "-0", true},
        {".settings.json.tmp-" + dead + "-17", true},
        {".settings.json.tmp-" + alive + "-0", false},  // this process may still be writing
        {".settings.json.tmp-1-0", false},              // a running process, not ours to judge
        {".shelves.json.tmp-" + dead + "-0", false},    // another store's, removed at its open
        {".settings.json.tmp-" + dead, false},
        {".settings.json.tmp-" + dead + "-x", false},
        {"settings.json.tmp-" + dead + "-0", false},
    };
    for (const auto& c : cases) {
        write_text(data_dir() / c.name, "partial");
    }
    fs::create_directory(data_dir() / (".settings.json.tmp-" + dead + "-5"));  // never a folder

    auto service = make_service();
    // Opening clears the stale temporaries and still reads the store's own file.
    EXPECT_EQ(open(*service, "settings.json")->get("theme"), Json("dark"));
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(data_dir() / c.name), !c.removed) << c.name;
    }
    // An entry that is a folder is left alone, even though its name matches a gone writer.
    EXPECT_TRUE(fs::is_directory(data_dir() / (".settings.json.tmp-" + dead + "-5")));
    // Removing stale temporaries reports nothing.
    EXPECT_TRUE(reports_.empty());
}

TEST_F(JsonStoreTest, StoresArePrivateToTheUserAndSoIsAnExistingDataFolder) {
    fs::create_directories(data_dir());
    // The data folder starts open to others, to show that an existing folder is tightened too.
    ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
    // With a zero umask, the permissions checked below come only from the modes the service sets
    // itself.
    const mode_t old_mask = ::umask(0);
    auto service = make_service();
    auto store = open(*service, "settings.json");
    store->set("v", 1);
    auto saved = store->save();
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error().text;
    struct stat status {};
    ASSERT_EQ(::stat(data_dir().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data_dir() / "settings.json").c_str(), &status), 0);
    // The store file is readable and writable only by its owner, 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vt

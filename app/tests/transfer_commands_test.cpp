// The transfer commands through the router on the headless backend: admission around
// the engine's run, decoding before any admission, and the existence and zip commands.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "app/router.h"
#include "core/app_state.h"
#include "lifecycle/exit_requests.h"
#include "lifecycle/phases.h"
#include "lifecycle/transfer_admission.h"
#include "platform/app.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/files.h"
#include "tests/support/headless_folders.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// The exact text the router answers for a path holding a NUL byte; paths_exist and compress_items
// answer it alone, while copy_to's answer only has to contain it.
constexpr const char* kNulText = "file name contained an unexpected NUL byte";
// The headless clock starts here and, in these tests, does not move between calls, so zip work
// folders are named zip-1700000000000, then zip-1700000000001.
constexpr uint64_t kStartMillis = 1700000000000;

// Holds blocking jobs back until the test lets them run, or drops them unrun as a
// runtime that shuts down does.
class GatedTaskRuntime final : public TaskRuntime {
  public:
    // Wraps the platform's own runtime: every call is counted and forwarded to inner_, except
    // blocking jobs that arrive while the gate is closed.
    explicit GatedTaskRuntime(std::shared_ptr<TaskRuntime> inner) : inner_(std::move(inner)) {}

    // Plain tasks are never held, only counted, so a test can show that a command put no work on
    // the task pool.
    void spawn(std::function<void()> task) override {
        ++spawned_;
        inner_->spawn(std::move(task));
    }
    void spawn_blocking(std::function<void()> work) override {
        // Counted before the lock, so a held job counts as a blocking job just like one that runs
        // at once.
        ++blocking_jobs_;
        std::lock_guard lock(mutex_);
        if (!closed_) {
            inner_->spawn_blocking(std::move(work));
            return;
        }
        // While closed the job is kept unrun, and wait_for_held is woken to recheck the count.
        held_.push_back(std::move(work));
        changed_.notify_all();
    }

    // Only jobs that arrive after this are held; jobs already handed to inner_ are not affected.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Returns false after 20 seconds without count held jobs, so the caller fails an assertion
    // instead of hanging.
    bool wait_for_held(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_.size() >= count; });
    }
    // Reopens the gate and hands every held job to the real pool; the swap happens under the lock
    // and the spawning after it, so inner_ is never called with mutex_ held.
    void open() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
            held.swap(held_);
        }
        for (auto& work : held) {
            inner_->spawn_blocking(std::move(work));
        }
    }
    // Discards the held jobs unrun while the gate stays closed; the local vector destroys them
    // after the lock is released. When the test drops a move_to job this way, its answer is "the
    // move_to job was cancelled".
    void drop_held() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
    }

    // Hand-overs to another thread so far, by pool.
    int spawned() const { return spawned_; }
    int blocking_jobs() const { return blocking_jobs_; }

  private:
    std::shared_ptr<TaskRuntime> inner_;
    // Atomic because they are bumped on whichever thread calls spawn and read from the test thread
    // without the mutex.
    std::atomic<int> spawned_{0};
    std::atomic<int> blocking_jobs_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    // closed_ and held_ are guarded by mutex_.
    bool closed_ = false;
    std::vector<std::function<void()>> held_;
};

// The application data folder cannot be found (no home folder).
class NoDataDirPaths final : public Paths {
  public:
    // Fails both the data folder and the home folder with not_found, and passes only user_temp_dir
    // through to the real paths.
    explicit NoDataDirPaths(std::shared_ptr<Paths> inner) : inner_(std::move(inner)) {}
    Result<fs::path> app_data_dir() override {
        return fail(ErrorKind::not_found, "the home folder could not be determined");
    }
    Result<fs::path> user_temp_dir() override { return inner_->user_temp_dir(); }
    Result<fs::path> home_dir() override {
        return fail(ErrorKind::not_found, "the home folder could not be determined");
    }

  private:
    std::shared_ptr<Paths> inner_;
};

// Creates or truncates the file with exactly these bytes; write errors are not checked, so a later
// read_file is what shows them.
void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

class TransferCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { start(false); }

    // Builds the headless platform inside the temp folder, puts the gate in place of its task
    // runtime (and, when asked, the failing paths), then starts the loop with the router and opens
    // shelf-1, the window every send speaks for.
    void start(bool without_data_dir) {
        fs::create_directories(dir_ / "src");
        fs::create_directories(dir_ / "dest");
        HeadlessOptions options = testing::headless_options_in(dir_);
        options.clock_millis = kStartMillis;
        // Keeps the desktop from raising an exit of its own when a window closes, so only
        // start_quit_phase starts a quit.
        options.desktop.exit_request_when_last_window_closes = false;
        platform_ = make_headless_platform(options);
        gate_ = std::make_shared<GatedTaskRuntime>(platform_.services.tasks);
        // A copy of the services, so App sees only the gate while platform_.services keeps the
        // unwrapped runtime.
        PlatformServices services = platform_.services;
        services.tasks = gate_;
        if (without_data_dir) {
            services.paths = std::make_shared<NoDataDirPaths>(services.paths);
        }
        app_ = std::make_unique<App>(services, nullptr);
        state_ = std::make_shared<AppState>(dir_ / "temp" / "drag.png");
        // state_ is kept here as well, so tests can read active_transfers and the lifecycle
        // directly.
        app_->state().manage(state_);
        LoopSetup setup;
        setup.on_run_event = on_run_event;
        // Every command delivered to a window goes through dispatch_command, the router under
        // test.
        setup.commands = [](App& app, CommandCall& call) {
            return dispatch_command(app, std::move(call));
        };
        // A failed ASSERT only returns from start; because it is called from SetUp, gtest then
        // skips the test body.
        ASSERT_TRUE(desktop().start(*app_, std::move(setup)));
        WindowAttributes shelf;
        shelf.label = "shelf-1";
        ASSERT_TRUE(desktop().create_window(shelf));
    }

    void TearDown() override {
        // Held jobs are handed to the real pool before the app goes, so none is left in the gate
        // when it is destroyed.
        gate_->open();
        app_.reset();
        // The platform (its store's delayed-save thread, its workers) goes before its
        // folder, so nothing of it writes into a folder being removed.
        gate_.reset();
        platform_ = {};
    }

    HeadlessDesktop& desktop() { return *platform_.desktop; }

    // Shared so wait can poll readiness and still read the answer once.
    std::shared_future<CommandAnswer> send(const std::string& name, Json args) {
        return desktop().deliver_command("shelf-1", name, std::move(args)).share();
    }
    // Runs the desktop loop until the answer is ready, for at most 30 seconds; on timeout the test
    // fails and a false "no answer" is returned so comparisons fail instead of get() blocking for
    // ever.
    CommandAnswer wait(const std::shared_future<CommandAnswer>& answer) {
        bool ready = desktop().pump_until(
            [&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s);
        EXPECT_TRUE(ready) << "no answer";
        return ready ? answer.get() : CommandAnswer{false, Json("no answer")};
    }
    CommandAnswer call(const std::string& name, Json args) { return wait(send(name, args)); }

    // A quit that waits for shelf-1: before its ready report it holds the phase open.
    void start_quit_phase() {
        // No exit code; the pump lets the loop take the request and begin the phase.
        desktop().request_exit(std::nullopt);
        desktop().pump();
        // The lifecycle lock can fail to be taken, so has_value is checked before phase_active is
        // read.
        auto locked = state_->lifecycle.lock();
        ASSERT_TRUE(locked.has_value());
        ASSERT_TRUE((*locked)->phase_active);
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& event : desktop().events()) {
            names.push_back(event.event);
        }
        return names;
    }
    bool sent(const std::string& event) {
        auto names = event_names();
        return std::find(names.begin(), names.end(), event) != names.end();
    }

    // Declared first, so it goes last.
    testing::TempDir folder_{"vt-tcmd"};
    // A reference into folder_, valid because folder_ is declared, and so built, before it.
    const fs::path& dir_ = folder_.path();
    HeadlessPlatform platform_;
    std::shared_ptr<GatedTaskRuntime> gate_;
    std::unique_ptr<App> app_;
    std::shared_ptr<AppState> state_;
};

// The answer of a command that succeeds with nothing to return: ok with JSON null.
const CommandAnswer kNull{true, Json(nullptr)};

TEST_F(TransferCommandsTest, CopyAndMoveFilesAndFoldersIntoADestination) {
    write_file(dir_ / "src/a.txt", "alpha");
    fs::create_directories(dir_ / "src/folder/inner");
    write_file(dir_ / "src/folder/inner/b.txt", "beta");
    // One file and one nested folder; both land directly under dest under their own names, the
    // folder with its whole tree.
    Json both = {{"paths", {(dir_ / "src/a.txt").string(), (dir_ / "src/folder").string()}},
                 {"dest", (dir_ / "dest").string()}};

    EXPECT_EQ(call("copy_to", both), kNull);
    EXPECT_EQ(read_file(dir_ / "dest/a.txt"), "alpha");
    EXPECT_EQ(read_file(dir_ / "dest/folder/inner/b.txt"), "beta");
    EXPECT_TRUE(fs::exists(dir_ / "src/a.txt"));

    // dest is emptied so the move does not meet the copies already there.
    fs::remove_all(dir_ / "dest");
    fs::create_directories(dir_ / "dest");
    EXPECT_EQ(call("move_to", both), kNull);
    EXPECT_EQ(read_file(dir_ / "dest/a.txt"), "alpha");
    EXPECT_EQ(read_file(dir_ / "dest/folder/inner/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(dir_ / "src/a.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "src/folder"));
    // The journal lives in the data folder and is gone once the move is done.
    ASSERT_TRUE(fs::is_directory(dir_ / "data/move-journal"));
    EXPECT_TRUE(fs::is_empty(dir_ / "data/move-journal"));
    // The admission taken for each command is released again by the time it answers.
    EXPECT_EQ(state_->active_transfers.load(), 0u);
}

// 16 bytes is the Linux thread-name limit (15 characters and a NUL), room enough for
// "vt-blocking".
std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST_F(TransferCommandsTest, EachCommandIsOneBlockingJobThatAnswersFromItsOwnThread) {
    write_file(dir_ / "src/a.txt", "alpha");
    const std::string source = (dir_ / "src/a.txt").string();
    struct Case {
        const char* command;
        Json args;
    };
    // All four commands with valid arguments; move_to runs last and into its own folder, so the
    // source the others read is still there when they run.
    const Case cases[] = {
        {"copy_to", {{"paths", {source}}, {"dest", (dir_ / "dest").string()}}},
        {"paths_exist", {{"paths", {source}}}},
        {"compress_items", {{"paths", {source}}}},
        {"move_to", {{"paths", {source}}, {"dest", (dir_ / "moved").string()}}},
    };
    fs::create_directories(dir_ / "moved");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Counters run across the whole test, so each case compares differences.
        const int spawned = gate_->spawned();
        const int blocking_jobs = gate_->blocking_jobs();
        std::promise<std::pair<bool, std::string>> answered;
        auto answer = answered.get_future();
        // The responder is called straight from the router, not through the desktop, so the
        // recorded name is that of the thread that answers.
        CommandCall call{c.command, c.args, "shelf-1", Responder([&](bool ok, Json) {
                             answered.set_value({ok, this_thread_name()});
                         })};
        ASSERT_TRUE(dispatch_command(*app_, std::move(call)));
        // Waited on without pumping the loop, so the answer cannot depend on the main thread
        // running.
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        // Main thread, one blocking thread, and the answer from there: no task worker
        // waits in between, and nothing re-posts the answer before the bridge.
        EXPECT_EQ(answer.get(), std::make_pair(true, std::string("vt-blocking")));
        EXPECT_EQ(gate_->spawned() - spawned, 0);
        EXPECT_EQ(gate_->blocking_jobs() - blocking_jobs, 1);
    }
    EXPECT_EQ(read_file(dir_ / "moved/a.txt"), "alpha");
}

TEST_F(TransferCommandsTest, TransfersAreRefusedWhileAQuitPhaseRuns) {
    write_file(dir_ / "src/a.txt", "alpha");
    start_quit_phase();
    Json args = {{"paths", {(dir_ / "src/a.txt").string()}}, {"dest", (dir_ / "dest").string()}};
    for (const char* command : {"move_to", "copy_to"}) {
        SCOPED_TRACE(command);
        // Both transfers are refused with kTransferRefused and change nothing: the source stays,
        // dest stays empty and not even the journal folder is made.
        EXPECT_EQ(call(command, args), (CommandAnswer{false, Json(kTransferRefused)}));
    }
    EXPECT_EQ(read_file(dir_ / "src/a.txt"), "alpha");
    EXPECT_TRUE(fs::is_empty(dir_ / "dest"));
    EXPECT_FALSE(fs::exists(dir_ / "data/move-journal"));
    EXPECT_EQ(state_->active_transfers.load(), 0u);

    // Neither the existence check nor a zip archive takes an admission.
    EXPECT_EQ(call("paths_exist", {{"paths", {(dir_ / "src/a.txt").string()}}}),
              (CommandAnswer{true, Json::parse("[true]")}));
    auto zipped = call("compress_items", {{"paths", {(dir_ / "src/a.txt").string()}}});
    // Only success is checked; on failure the answer's text is printed.
    EXPECT_TRUE(zipped.first) << zipped.second;
}

TEST_F(TransferCommandsTest, AQuitWaitsForARunningCopyAndGoesOnBeforeItsAnswer) {
    write_file(dir_ / "src/a.txt", "alpha");
    // Once shelf-1 is ready, a quit phase sends it the flush request, which this test watches to
    // see when the quit goes on.
    ASSERT_EQ(call("shelf_ready", {{"label", "shelf-1"}}), kNull);
    // Closed so the copy's job is held after its admission is taken.
    gate_->close();
    auto answer = send("copy_to", {{"paths", {(dir_ / "src/a.txt").string()}},
                                   {"dest", (dir_ / "dest").string()}});
    desktop().pump();
    ASSERT_TRUE(gate_->wait_for_held(1));
    // The admission is counted while the job has not run yet, so a copy holds its admission before
    // its work starts.
    EXPECT_EQ(state_->active_transfers.load(), 1u);

    start_quit_phase();
    EXPECT_FALSE(sent(kRequestShelfFlushEvent)) << "the quit must wait for the copy";

    // The release runs the coordinator before the task answers.
    std::atomic<bool> flush_before_answer{false};
    // Records a flush request that is emitted while the copy's answer is still pending.
    desktop().set_event_listener([&](const EmittedEvent& event) {
        if (event.event == kRequestShelfFlushEvent &&
            answer.wait_for(0s) != std::future_status::ready) {
            flush_before_answer = true;
        }
    });
    gate_->open();
    EXPECT_EQ(wait(answer), kNull);
    desktop().set_event_listener({});
    EXPECT_TRUE(flush_before_answer);
    EXPECT_EQ(read_file(dir_ / "dest/a.txt"), "alpha");
    EXPECT_EQ(state_->active_transfers.load(), 0u);

    // The page saves and the quit completes.
    uint64_t generation = 0;
    {
        auto locked = state_->lifecycle.lock();
        ASSERT_TRUE(locked.has_value());
        generation = (*locked)->generation;
    }
    EXPECT_EQ(call("finish_shelf_flush", {{"label", "shelf-1"}, {"generation", generation}}),
              kNull);
    desktop().pump();
    // With the flush finished and no transfer left, the exit passes with code 0.
    EXPECT_TRUE(desktop().exit_passed());
    EXPECT_EQ(desktop().exit_code(), std::optional<int>(0));
}

TEST_F(TransferCommandsTest, AJobThatEndsWithoutAResultStillReleasesFirst) {
    write_file(dir_ / "src/a.txt", "alpha");
    ASSERT_EQ(call("shelf_ready", {{"label", "shelf-1"}}), kNull);
    gate_->close();
    auto answer = send("move_to", {{"paths", {(dir_ / "src/a.txt").string()}},
                                   {"dest", (dir_ / "dest").string()}});
    desktop().pump();
    ASSERT_TRUE(gate_->wait_for_held(1));
    start_quit_phase();
    // The held move is discarded unrun while the quit waits on it.
    gate_->drop_held();
    EXPECT_EQ(wait(answer), (CommandAnswer{false, Json("the move_to job was cancelled")}));
    EXPECT_EQ(state_->active_transfers.load(), 0u);
    // The quit went on once the discarded job let its admission go; the source is untouched
    // because the move never ran.
    EXPECT_TRUE(sent(kRequestShelfFlushEvent));
    EXPECT_EQ(read_file(dir_ / "src/a.txt"), "alpha");
}

TEST_F(TransferCommandsTest, ArgumentsAreDecodedBeforeAnyAdmission) {
    // During a phase a malformed call still answers its decoding message, not a refusal.
    start_quit_phase();
    struct Case {
        const char* command;
        Json args;
        std::string prefix;
    };
    // Fields are decoded paths first, then dest, and the first one that fails is named: an empty
    // paths array decodes, so {paths: [], dest: 5} names dest, while {paths: [1, 2], dest: 5}
    // names paths; a non-object argument names paths.
    const Case cases[] = {
        {"copy_to", Json::object(), "invalid args `paths` for command `copy_to`"},
        {"copy_to",
         {{"paths", "/one/path"}, {"dest", "/d"}},
         "invalid args `paths` for command `copy_to`"},
        {"move_to",
         {{"paths", Json::array()}, {"dest", 5}},
         "invalid args `dest` for command `move_to`"},
        {"move_to", {{"paths", {1, 2}}, {"dest", 5}}, "invalid args `paths` for command `move_to`"},
        {"move_to", {{"paths", Json::array()}}, "invalid args `dest` for command `move_to`"},
        {"paths_exist", {{"paths", nullptr}}, "invalid args `paths` for command `paths_exist`"},
        {"compress_items", Json("raw"), "invalid args `paths` for command `compress_items`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.first);
        ASSERT_TRUE(answer.second.is_string());
        // Only the prefix is fixed; the rest of the message is not checked.
        EXPECT_TRUE(answer.second.get<std::string>().starts_with(c.prefix)) << answer.second;
    }
    EXPECT_EQ(state_->active_transfers.load(), 0u);
}

// An empty array decodes and is admitted, and the engine answers "nothing selected"; the admission
// is released again.
TEST_F(TransferCommandsTest, AnEmptySelectionIsAdmittedAndRefusedByTheEngine) {
    EXPECT_EQ(call("copy_to", {{"paths", Json::array()}, {"dest", (dir_ / "dest").string()}}),
              (CommandAnswer{false, Json("nothing selected")}));
    EXPECT_EQ(state_->active_transfers.load(), 0u);
}

TEST_F(TransferCommandsTest, PathTextsWithANulByte) {
    // Built with an explicit length, so the NUL stays in the string; a plain literal would end at
    // it.
    std::string with_nul = (dir_ / "src").string() + std::string("/a\0b", 4);
    // One bad path among good ones fails the whole call, not just its entry.
    EXPECT_EQ(call("paths_exist", {{"paths", {(dir_ / "src").string(), with_nul}}}),
              (CommandAnswer{false, Json(kNulText)}));
    EXPECT_EQ(call("compress_items", {{"paths", {with_nul}}}),
              (CommandAnswer{false, Json(kNulText)}));
    auto copied = call("copy_to", {{"paths", {with_nul}}, {"dest", (dir_ / "dest").string()}});
    ASSERT_FALSE(copied.first);
    // copy_to's message may carry more than the NUL text, so only containment is checked.
    EXPECT_NE(copied.second.get<std::string>().find(kNulText), std::string::npos) << copied.second;
    EXPECT_EQ(state_->active_transfers.load(), 0u);
}

TEST_F(TransferCommandsTest, ExistenceAnswersACompactListOrTheFirstFailure) {
    write_file(dir_ / "src/a.txt", "alpha");
    Json args = {
        {"paths",
         {(dir_ / "src/a.txt").string(), (dir_ / "src/gone").string(), (dir_ / "src").string()}}};
    auto answer = call("paths_exist", args);
    ASSERT_TRUE(answer.first);
    // One boolean per path, in order, dumped without spaces: a missing path is false, a file or
    // folder true.
    EXPECT_EQ(answer.second.dump(), "[true,false,true]");
    auto below_file = call("paths_exist", {{"paths", {(dir_ / "src/a.txt/x").string()}}});
    // A path below a file is an error, not false, and it ends the whole call with the system's
    // error text and number.
    EXPECT_EQ(below_file, (CommandAnswer{false, Json("Not a directory (os error 20)")}));
}

TEST_F(TransferCommandsTest, CompressNamesTheArchiveInAFreshWorkFolder) {
    write_file(dir_ / "src/report.final.pdf", "pdf");
    write_file(dir_ / "src/b.txt", "b");
    // Each archive goes into a zip- work folder under this capture folder.
    fs::path capture = dir_ / "temp/vantorelk";

    // An empty list fails before any work folder is made.
    EXPECT_EQ(call("compress_items", {{"paths", Json::array()}}),
              (CommandAnswer{false, Json("nothing to compress")}));
    EXPECT_FALSE(fs::exists(capture / ("zip-" + std::to_string(kStartMillis))));

    // A single item names the archive after itself with only its last extension replaced
    // (report.final.pdf becomes report.final.zip); two items give Archive.zip.
    EXPECT_EQ(
        call("compress_items", {{"paths", {(dir_ / "src/report.final.pdf").string()}}}),
        (CommandAnswer{true, Json((capture / "zip-1700000000000/report.final.zip").string())}));
    // Same millisecond: the next folder, so the two archives never share a file.
    EXPECT_EQ(call("compress_items",
                   {{"paths",
                     {(dir_ / "src/report.final.pdf").string(), (dir_ / "src/b.txt").string()}}}),
              (CommandAnswer{true, Json((capture / "zip-1700000000001/Archive.zip").string())}));
}

// An input that cannot be packed fails the whole command and leaves no archive; run under
// the leak checker, it also shows that a failed entry leaves nothing allocated behind.
TEST_F(TransferCommandsTest, CompressWithAnInputThatCannotBePackedLeavesNoArchive) {
    // The valid file comes first in every call, ahead of the input that fails.
    write_file(dir_ / "src/a.txt", std::string(70000, 'a'));
    // A named pipe is neither a file nor a folder; the second one sits inside a folder, so it is
    // met while that folder is walked.
    ASSERT_EQ(::mkfifo((dir_ / "src/pipe").c_str(), 0600), 0);
    fs::create_directories(dir_ / "src/folder");
    write_file(dir_ / "src/folder/b.txt", "b");
    ASSERT_EQ(::mkfifo((dir_ / "src/folder/pipe").c_str(), 0600), 0);
    // The link's target is never created, so the link dangles.
    fs::create_symlink(dir_ / "src/gone", dir_ / "src/dangling");
    struct Case {
        const char* second;
        std::string message;
    };
    // Pipes fail with their own path; the dangling link fails when it is added, with the system's
    // text.
    const Case cases[] = {
        {"pipe",
         (dir_ / "src/pipe").string() + " is neither a file nor a folder and cannot be zipped"},
        {"folder", (dir_ / "src/folder/pipe").string() +
                       " is neither a file nor a folder and cannot be zipped"},
        {"dangling", "could not add " + (dir_ / "src/dangling").string() +
                         " to the archive: No such file or directory (os error 2)"},
    };
    fs::path capture = dir_ / "temp/vantorelk";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        auto answer =
            call("compress_items",
                 {{"paths", {(dir_ / "src/a.txt").string(), (dir_ / "src" / c.second).string()}}});
        EXPECT_EQ(answer, (CommandAnswer{false, Json(c.message)}));
        std::vector<fs::path> left;
        // Any zip- folder left in the capture folder means an archive or work folder survived the
        // failure.
        if (fs::exists(capture)) {
            for (const auto& entry : fs::directory_iterator(capture)) {
                if (entry.path().filename().string().starts_with("zip-")) {
                    left.push_back(entry.path());
                }
            }
        }
        // The streamed message is evaluated only when the expectation fails, so front() is never
        // read on an empty list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// The same fixture, but with no data folder or home folder to be found.
class TransferCommandsWithoutHomeTest : public TransferCommandsTest {
  protected:
    void SetUp() override { start(true); }
};

TEST_F(TransferCommandsWithoutHomeTest, MoveAnswersUnknownPathBeforeAdmissionWhileCopyRuns) {
    write_file(dir_ / "src/a.txt", "alpha");
    Json args = {{"paths", {(dir_ / "src/a.txt").string()}}, {"dest", (dir_ / "dest").string()}};
    // move_to needs the data folder for its journal and answers "unknown path" without touching
    // the source; copy_to does without it.
    EXPECT_EQ(call("move_to", args), (CommandAnswer{false, Json("unknown path")}));
    EXPECT_EQ(read_file(dir_ / "src/a.txt"), "alpha");
    EXPECT_EQ(call("copy_to", args), kNull);
    EXPECT_EQ(read_file(dir_ / "dest/a.txt"), "alpha");
    // Located before the admission: even a phase does not change the answer.
    start_quit_phase();
    EXPECT_EQ(call("move_to", args), (CommandAnswer{false, Json("unknown path")}));
}

}  // namespace
}  // namespace vt

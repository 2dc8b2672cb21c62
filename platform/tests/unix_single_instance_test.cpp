/*
 * Drives UnixSingleInstanceGuard two ways: in this process, with an App whose task runtime has two
 * workers, and through a separate probe program that Probe launches with the runtime folder, the
 * data folder and extra arguments as its argv. A probe that becomes primary writes "primary" and
 * then one JSON line per launch handed to it, and ends after its standard input closes; a probe
 * that hands over exits with 0. Launches records what the in-process primary is told, and tree_of
 * snapshots the files under the temporary folder, so a test can show a handing-over launch left
 * nothing behind.
 */
#include "platform/common/unix_single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/app.h"
#include "platform/common/thread_task_runtime.h"
#include "tests/support/captured_reports.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe path comes from the build; it is both the program run and its argv[0], which is why a
// handed-over launch's args begin with it.
constexpr const char* kProbe = VT_SINGLE_INSTANCE_PROBE;
constexpr const char* kIdentifier = "com.vantorelk.probe";
// Used as every guard's receive_deadline and to bound how long the trickling-peer test waits for a
// launch.
constexpr auto kReceiveDeadline = 500ms;

// A launch of the probe program in its own process, with pipes on its standard streams.
class Probe {
  public:
    // The child's argv is probe, runtime folder, data folder, then args; an empty runtime_dir
    // string still takes its place in argv.
    Probe(const std::string& runtime_dir, const fs::path& data_dir,
          const std::vector<std::string>& args, const fs::path& cwd) {
        int in[2], out[2];
        // Both pipes are close-on-exec, so in the child only the copies dup2 makes on descriptors
        // 0 and 1 survive execv.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv = {kProbe, runtime_dir, data_dir.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // raw points into argv's strings, so argv must live until execv; execv needs the trailing
        // null.
        std::vector<char*> raw;
        for (auto& arg : argv) {
            raw.push_back(arg.data());
        }
        raw.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // Exit codes 90 and 91 set a failed chdir apart from a failed execv in what wait_exit
            // returns.
            if (::chdir(cwd.c_str()) != 0) {
                ::_exit(90);
            }
            ::execv(kProbe, raw.data());
            ::_exit(91);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of the child's stdin and the read end of its stdout.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // A child whose exit was not yet collected is killed and reaped here, so no probe outlives its
    // test.
    ~Probe() {
        close_stdin();
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        ::close(stdout_);
    }

    // One line of standard output, or "" at its end or after the timeout.
    std::string read_line(std::chrono::milliseconds timeout = 10s) {
        // One deadline covers every read, so several partial chunks cannot stretch the wait past
        // timeout.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Buffered lines are returned before any new read; bytes after the newline stay for
            // the next call.
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watched{stdout_, POLLIN, 0};
            // A deadline already passed, a poll timeout (0) or a poll error (-1) all return "".
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char chunk[4096];
            ssize_t got = ::read(stdout_, chunk, sizeof chunk);
            // A read of 0 means the child closed stdout or exited.
            if (got <= 0) {
                return "";
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }
    // The exit status, or -1 when it ended by a signal.
    int wait_exit() {
        if (!exit_status_) {
            int status = 0;
            // Retries only while waitpid is interrupted by a signal.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            // Cached, so later calls and the destructor neither wait again nor kill a pid already
            // reaped.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return *exit_status_;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::optional<int> exit_status_;
};

// One call of the second-instance callback: the arguments and working folder it was given, and the
// thread it ran on.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    std::thread::id thread;
};

// Collects the launches a primary in this process is told of.
class Launches {
  public:
    // The lambda captures this, so the Launches must outlive every guard started with it; each
    // call appends under the mutex and wakes wait_for.
    SecondInstanceCallback callback() {
        return [this](App&, std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex_);
            seen_.push_back({std::move(args), std::move(cwd), std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    std::optional<Launch> wait_for(size_t index, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // index counts from zero, so wait_for(0) waits for the first launch; nullopt when the
        // timeout passes with no more than index launches seen.
        if (!changed_.wait_for(lock, timeout, [&] { return seen_.size() > index; })) {
            return std::nullopt;
        }
        // Returns a copy, so the result stays valid after the lock is released.
        return seen_[index];
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Launch> seen_;
};

// Every file and folder under root as a path relative to it, so two snapshots compare as plain
// sets of names.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.insert(fs::relative(entry.path(), root).string());
    }
    return names;
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    // runtime_dir is made owner-only (0700) before any guard looks at it; the App gets a
    // two-worker ThreadTaskRuntime.
    SingleInstanceTest() {
        fs::create_directories(runtime_dir());
        fs::permissions(runtime_dir(), fs::perms::owner_all);
        fs::create_directories(cwd());
        PlatformServices services;
        services.tasks = std::make_shared<ThreadTaskRuntime>(2);
        app_ = std::make_unique<App>(services, nullptr);
    }

    fs::path runtime_dir() const { return folder_.path() / "run"; }
    fs::path data_dir() const { return folder_.path() / "data"; }
    fs::path cwd() const { return folder_.path() / "elsewhere"; }

    // Without a runtime folder the guard meets other launches in the data folder; data_dir is a
    // callback returning a Result so a test can make it fail.
    UnixSingleInstanceOptions options(bool with_runtime_dir) const {
        UnixSingleInstanceOptions result;
        result.identifier = kIdentifier;
        if (with_runtime_dir) {
            result.runtime_dir = runtime_dir();
        }
        result.data_dir = [dir = data_dir()]() -> Result<fs::path> { return dir; };
        result.connect_patience = 500ms;
        result.receive_deadline = kReceiveDeadline;
        return result;
    }

    testing::TempDir folder_;
    std::unique_ptr<App> app_;
    Launches launches_;
};

TEST_F(SingleInstanceTest, ASecondProcessHandsOverBeforeTouchingAnything) {
    // No runtime folder, so the guard works in the data folder, which it creates with mode 0700,
    // as checked below.
    UnixSingleInstanceGuard primary(options(/*with_runtime_dir=*/false));
    auto role = primary.start(*app_, launches_.callback());
    ASSERT_TRUE(role.has_value()) << role.error().text;
    EXPECT_EQ(*role, InstanceRole::primary);
    EXPECT_TRUE(primary.listening());
    struct stat folder_status {};
    ASSERT_EQ(::stat(data_dir().c_str(), &folder_status), 0);
    EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
    // Snapshot taken after the primary made its files, so only the second launch's changes would
    // show.
    auto before = tree_of(folder_.path());

    // An empty runtime folder argument: the probe has to find the primary through the data folder.
    Probe second("", data_dir(), {"--flag", "two words"}, cwd());
    EXPECT_EQ(second.wait_exit(), 0);
    // A probe that became primary would have written "primary"; 100 ms is enough since it has
    // already exited.
    EXPECT_EQ(second.read_line(100ms), "");  // it never became a primary
    EXPECT_EQ(tree_of(folder_.path()), before);

    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    // The callback gets the whole argv, argv[0] and the empty string included, with the space
    // inside an argument kept.
    EXPECT_EQ(launch->args,
              (std::vector<std::string>{kProbe, "", data_dir().string(), "--flag", "two words"}));
    EXPECT_EQ(launch->cwd, cwd().string());
    // The callback does not run on the test's own thread.
    EXPECT_NE(launch->thread, std::this_thread::get_id());  // on a task-runtime worker
}

TEST_F(SingleInstanceTest, TwoProcessesOneHandsItsLaunchToTheOther) {
    Probe first(runtime_dir().string(), data_dir(), {}, cwd());
    ASSERT_EQ(first.read_line(), "primary");
    Probe second(runtime_dir().string(), data_dir(), {"x"}, cwd());
    EXPECT_EQ(second.wait_exit(), 0);
    // The primary probe reports the handed-over launch as one JSON line on its stdout.
    Json told = Json::parse(first.read_line());
    EXPECT_EQ(told["args"].back(), "x");
    EXPECT_EQ(told["cwd"], cwd().string());

    // With a runtime folder the socket lives at runtime_dir/identifier/instance.sock.
    fs::path socket = runtime_dir() / kIdentifier / "instance.sock";
    EXPECT_TRUE(fs::exists(socket));
    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0);
    // Closing stdin ends the primary probe, and its socket file goes with it.
    EXPECT_FALSE(fs::exists(socket));  // the endpoint goes with the primary

    // The next launch is a primary again.
    Probe third(runtime_dir().string(), data_dir(), {}, cwd());
    EXPECT_EQ(third.read_line(), "primary");
}

TEST_F(SingleInstanceTest, AStaleSocketIsTakenOver) {
    fs::path folder = runtime_dir() / kIdentifier;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // A socket file whose owner died: bound, never unlinked, nobody listening.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // address{} zero-fills sun_path, so the copied path ends with a null.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / "instance.sock").string();
    path.copy(address.sun_path, path.size());
    // Binding creates the socket file; closing without unlinking leaves a file with no listener
    // behind it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    // An empty lock file is left beside it as well; the guard must still become primary and
    // listen.
    std::ofstream(folder / "instance.lock") << "";

    UnixSingleInstanceGuard primary(options(/*with_runtime_dir=*/true));
    auto role = primary.start(*app_, launches_.callback());
    ASSERT_TRUE(role.has_value()) << role.error().text;
    EXPECT_EQ(*role, InstanceRole::primary);
    EXPECT_TRUE(primary.listening());

    Probe second(runtime_dir().string(), data_dir(), {}, cwd());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(launches_.wait_for(0).has_value());
    // With a runtime folder the guard never creates the data folder.
    EXPECT_FALSE(fs::exists(data_dir()));  // the data folder is not used with a runtime dir
}

TEST_F(SingleInstanceTest, APrimaryThatCannotListenGoesOnAndLaterLaunchesStillEnd) {
    // Something that cannot be removed sits where the socket belongs.
    fs::path folder = runtime_dir() / kIdentifier;
    // A non-empty folder at the socket path, which cannot be removed to bind a socket there.
    fs::create_directories(folder / "instance.sock" / "busy");
    fs::permissions(folder, fs::perms::owner_all);

    UnixSingleInstanceGuard primary(options(/*with_runtime_dir=*/true));
    auto role = primary.start(*app_, launches_.callback());
    ASSERT_TRUE(role.has_value()) << role.error().text;
    EXPECT_EQ(*role, InstanceRole::primary);
    // Still primary, only without a listener.
    EXPECT_FALSE(primary.listening());

    Probe second(runtime_dir().string(), data_dir(), {}, cwd());
    EXPECT_EQ(second.wait_exit(), 0);
    // The second launch exits 0 without printing "primary", and the count below shows nothing
    // reached the primary's callback.
    EXPECT_EQ(second.read_line(100ms), "");
    EXPECT_EQ(launches_.count(), 0u);
    primary.stop();
    // stop leaves the blocking folder in place.
    EXPECT_TRUE(fs::exists(folder / "instance.sock" / "busy"));
}

// Something in the lock's place that cannot be opened as the lock: the start goes on as
// the primary, without listening, and says why in one line.
TEST_F(SingleInstanceTest, ALockThatCannotBeOpenedDoesNotStopTheStart) {
    const fs::path folder = runtime_dir() / kIdentifier;
    const fs::path lock = folder / "instance.lock";
    struct Case {
        const char* name;
        std::function<void()> place;
        std::string error;
    };
    // Each case puts a different thing at the lock path; the expected text ends with the OS error
    // message and number as the guard reports them.
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(lock / "inside"); },
         "Is a directory (os error 21)"},
        {"a symbolic link", [&] { fs::create_symlink(folder_.path() / "elsewhere.lock", lock); },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an owner-only folder holding nothing but the placed item.
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        c.place();
        UnixSingleInstanceGuard guard(options(/*with_runtime_dir=*/true));
        testing::CapturedReports reports;
        auto role = guard.start(*app_, launches_.callback());
        // The report is written during start, so reports must be created before start is called.
        EXPECT_EQ(reports.text(),
                  "Later launches will not be handed over to this one: could not open " +
                      lock.string() + ": " + c.error + "\n");
        ASSERT_TRUE(role.has_value()) << role.error().text;
        EXPECT_EQ(*role, InstanceRole::primary);
        EXPECT_FALSE(guard.listening());
        guard.stop();
        // The link's target is never created, so the lock was not opened through the link.
        EXPECT_FALSE(fs::exists(folder_.path() / "elsewhere.lock"));
    }
}

// In a shared runtime folder the socket folder's name may be taken by another user's
// folder (or a link): launches then meet in the data folder, as without a runtime folder.
TEST_F(SingleInstanceTest, ARefusedSocketFolderSendsLaunchesToTheDataFolder) {
    const fs::path theirs = runtime_dir() / kIdentifier;
    const fs::path elsewhere = folder_.path() / "elsewhere-folder";
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void()> place;
    };
    const Case cases[] = {
        {"another user's folder", true,
         [&] {
             fs::create_directories(theirs);
             // Hands the folder to another uid, which needs root; the case is skipped otherwise
             // below.
             ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         }},
        {"a symbolic link", false,
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, theirs);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root-only case is skipped without failing for other users.
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        fs::remove_all(theirs);
        fs::remove_all(data_dir());
        c.place();
        Probe first(runtime_dir().string(), data_dir(), {}, cwd());
        ASSERT_EQ(first.read_line(), "primary");
        // The primary falls back to the data folder for its socket.
        EXPECT_TRUE(fs::exists(data_dir() / "instance.sock"));
        Probe second(runtime_dir().string(), data_dir(), {"x"}, cwd());
        EXPECT_EQ(second.wait_exit(), 0);
        Json told = Json::parse(first.read_line());
        EXPECT_EQ(told["args"].back(), "x");
        first.close_stdin();
        EXPECT_EQ(first.wait_exit(), 0);
        // Neither the refused folder nor the link's target gets a lock file.
        EXPECT_FALSE(fs::exists(theirs / "instance.lock"));
        EXPECT_FALSE(fs::exists(elsewhere / "instance.lock"));
    }
}

TEST_F(SingleInstanceTest, OnlyAnUndecidableStartIsAnError) {
    // A regular file where the runtime folder should be, so the identifier folder under it cannot
    // be created.
    std::ofstream(folder_.path() / "not-a-folder") << "";
    auto blocked = options(/*with_runtime_dir=*/true);
    blocked.runtime_dir = folder_.path() / "not-a-folder";
    UnixSingleInstanceGuard guard(blocked);
    // A folder that cannot exist holds no other instance's lock either: this launch goes
    // on as the primary, without listening, and says so in one line.
    testing::CapturedReports reports;
    auto role = guard.start(*app_, launches_.callback());
    const std::string errors = reports.text();
    ASSERT_TRUE(role.has_value()) << role.error().text;
    EXPECT_EQ(*role, InstanceRole::primary);
    EXPECT_FALSE(guard.listening());
    EXPECT_EQ(errors, "Later launches will not be handed over to this one: could not create " +
                          (folder_.path() / "not-a-folder").string() + "/" + kIdentifier +
                          ": Not a directory (os error 20)\n");
    guard.stop();

    // With no runtime folder and a data_dir callback that fails, the guard has nowhere to look for
    // another instance, so start returns that error unchanged.
    auto no_data = options(/*with_runtime_dir=*/false);
    no_data.data_dir = []() -> Result<fs::path> {
        return fail(ErrorKind::not_found, "the home folder could not be determined");
    };
    UnixSingleInstanceGuard without_folder(no_data);
    auto undecided = without_folder.start(*app_, launches_.callback());
    ASSERT_FALSE(undecided.has_value());
    EXPECT_EQ(undecided.error().text, "the home folder could not be determined");
}

// A same-user peer that connects and then sends one byte every 100 ms, never finishing,
// for up to 10 s; it notes whether the primary cut it off before then.
class TricklingPeer {
  public:
    // The copy keeps sun_path's last byte free, and the zero-filled address supplies the
    // terminating null.
    explicit TricklingPeer(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
        // A failed connect leaves connected_ false, so the sender loop ends at once.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // 100 sends 100 ms apart take about 10 s; a failed send means the primary closed the
        // connection, and MSG_NOSIGNAL makes that an error return rather than SIGPIPE.
        sender_ = std::thread([this] {
            for (int sent = 0; sent < 100 && connected_; ++sent) {
                if (::send(fd_, "{", 1, MSG_NOSIGNAL) != 1) {
                    cut_off_ = true;
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    // Joins before closing so the sender never writes to a closed descriptor.
    ~TricklingPeer() {
        if (sender_.joinable()) {
            sender_.join();
        }
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    // Waits for the sender's end: true when the primary closed the connection.
    bool cut_off() {
        // Blocks until the sender returns, up to about 10 s if the primary never cuts it off.
        sender_.join();
        return cut_off_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool cut_off_ = false;
    std::thread sender_;
};

// Peers that never finish hold a place only until their deadline: a real launch is
// received side by side with them, or as soon as a place frees when all are taken.
TEST_F(SingleInstanceTest, TricklingPeersDoNotHoldUpALaterLaunch) {
    struct Case {
        const char* name;
        int peers;
    };
    // The second case uses more peers than the primary receives at once, so the launch must wait
    // for a place to free.
    const Case cases[] = {{"one peer", 1}, {"more peers than are received at once", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Launches per case, so index 0 is this case's launch.
        Launches launches;
        UnixSingleInstanceGuard primary(options(/*with_runtime_dir=*/true));
        ASSERT_EQ(primary.start(*app_, launches.callback()), InstanceRole::primary);
        const fs::path socket = runtime_dir() / kIdentifier / "instance.sock";
        std::vector<std::unique_ptr<TricklingPeer>> peers;
        for (int i = 0; i < c.peers; ++i) {
            peers.push_back(std::make_unique<TricklingPeer>(socket));
            ASSERT_TRUE(peers.back()->connected());
        }

        // The peers trickle for 10 s; the launch must not wait for them.
        Probe second(runtime_dir().string(), data_dir(), {"real"}, cwd());
        EXPECT_EQ(second.wait_exit(), 0);
        // 4 × 500 ms + 2 s = 4 s, well under the peers' 10 s of trickling, so a launch arriving in
        // time shows peers were cut at their deadlines.
        auto launch = launches.wait_for(0, 4 * kReceiveDeadline + 2s);
        ASSERT_TRUE(launch.has_value()) << "the launch waited behind the trickling peers";
        EXPECT_EQ(launch->args.back(), "real");
        for (auto& peer : peers) {
            // Each peer must have had its connection closed before its 100 sends ran out.
            EXPECT_TRUE(peer->cut_off()) << "a peer was received for 10 s";
        }
        // The trickled "{" bytes never become a launch.
        EXPECT_EQ(launches.count(), 1u);
        primary.stop();
    }
}

TEST_F(SingleInstanceTest, ConnectionsFromOtherUsersAreDropped) {
    // Connecting as another user needs setuid in the child, which needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    UnixSingleInstanceGuard primary(options(/*with_runtime_dir=*/true));
    ASSERT_EQ(primary.start(*app_, launches_.callback()), InstanceRole::primary);
    // Open the way on purpose so that only the peer check stands between.
    fs::path folder = runtime_dir() / kIdentifier;
    ::chmod(folder_.path().c_str(), 0755);
    ::chmod(runtime_dir().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "instance.sock").c_str(), 0777);

    std::string path = (folder / "instance.sock").string();
    pid_t child = ::fork();
    if (child == 0) {
        // setgid comes first, since after setuid the process may no longer change its group; exit
        // codes 3 and 4 set a failed identity change apart from a failed connect.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(4);
        }
        // The primary may already have dropped us: a failed send is fine.
        const char message[] = R"({"args":["intruder"],"cwd":"/"})";
        (void)::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 0 means the other-user child connected, so the primary really had a connection to drop.
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The listener takes connections in order: the next launch it reports is ours.
    Probe second(runtime_dir().string(), data_dir(), {"ours"}, cwd());
    EXPECT_EQ(second.wait_exit(), 0);
    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args.back(), "ours");
    // A short wait for any later report before checking that only one launch arrived.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(launches_.count(), 1u);
}

}  // namespace
}  // namespace vt

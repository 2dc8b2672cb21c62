/*
 * Mounts the test file system for a test and takes it down again. mount starts the program in the
 * foreground as a child with its output in a temporary log, and polls until the mount point lies
 * on a different device from its parent or the program exits. The resulting FuseMount owns that
 * child; unmount, which the destructor and move assignment also run, unmounts through umount2 as
 * root or fusermount3 otherwise, detaches lazily when the mount is busy, then reaps the child.
 * owner_ keeps a forked copy of the object from unmounting.
 */
#include "tests/support/fuse_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/wait_until.h"

extern char** environ;

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

// Runs a program with its output discarded; whether it exited with 0.
bool run_quietly(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the spawned program's output goes to /dev/null; this process's own streams are
    // untouched.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Others may use the mount when root mounts it or /etc/fuse.conf lets users allow it.
bool may_allow_others() {
    if (::geteuid() == 0) {
        return true;
    }
    std::ifstream config("/etc/fuse.conf");
    for (std::string line; std::getline(config, line);) {
        // The option counts only at the start of a line, so a commented-out line does not enable
        // it.
        if (line.starts_with("user_allow_other")) {
            return true;
        }
    }
    return false;
}

bool is_mount_live(const std::filesystem::path& mount_point) {
    struct stat point {};
    struct stat parent {};
    // A live mount point lies on a different device than its parent directory; a failed stat
    // counts as not mounted.
    return ::stat(mount_point.c_str(), &point) == 0 &&
           ::stat((mount_point / "..").c_str(), &parent) == 0 && point.st_dev != parent.st_dev;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string result = text.str();
    // Trailing newlines and spaces are cut so the log fits into one error message.
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) {
        result.pop_back();
    }
    return result;
}

// Whether the process ended within the time (and was reaped).
bool reaped_within(pid_t pid, std::chrono::milliseconds timeout) {
    return wait_until(
        [pid] {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for, which also counts as ended.
            return done == pid || (done < 0 && errno == ECHILD);
        },
        timeout);
}

}  // namespace

// Flags in a fixed order, each only when asked for. change_at_close wins over truncate_at_close,
// and a chmod_error of ENOSYS or EPERM wins over no_chmod: chmod_error EPERM with no_chmod set
// gives just --no-chmod=eperm. A slow_rename_ms of 0 or less adds nothing.
std::vector<std::string> FuseFaults::arguments() const {
    std::vector<std::string> result;
    if (corrupt_offset) {
        result.push_back("--corrupt-offset=" + std::to_string(*corrupt_offset));
    }
    if (change_at_close) {
        result.emplace_back("--change-at-close");
    } else if (truncate_at_close) {
        result.emplace_back("--truncate-at-close");
    }
    if (no_noreplace) {
        result.emplace_back("--no-noreplace");
    }
    if (chmod_error == ENOSYS) {
        result.emplace_back("--no-chmod=enosys");
    } else if (chmod_error == EPERM) {
        result.emplace_back("--no-chmod=eperm");
    } else if (no_chmod) {
        result.emplace_back("--no-chmod");
    }
    if (no_acl) {
        result.emplace_back("--no-acl");
    }
    if (no_xattr) {
        result.emplace_back("--no-xattr");
    }
    if (no_links) {
        result.emplace_back("--no-links");
    }
    if (slow_rename_ms > 0) {
        result.push_back("--slow-rename-ms=" + std::to_string(slow_rename_ms));
    }
    if (case_insensitive) {
        result.emplace_back("--case-insensitive");
    }
    return result;
}

std::string test_fuse_program() {
    // Has no fallback: the build must define VT_TEST_FUSE_PATH.
    return VT_TEST_FUSE_PATH;
}

std::optional<std::string> fuse_unavailable_reason() {
    // Checks run in order and the first that fails gives the reason a test can skip with; root
    // needs no fusermount3.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "no usable /dev/fuse here";
    }
    if (::geteuid() != 0 && !on_path("fusermount3")) {
        return "no fusermount3 here (Debian package fuse3)";
    }
    if (::access(test_fuse_program().c_str(), X_OK) != 0) {
        return "the test file system " + test_fuse_program() + " is not built";
    }
    return std::nullopt;
}

std::expected<FuseMount, std::string> FuseMount::mount(const std::filesystem::path& backing,
                                                       const std::filesystem::path& mount_point,
                                                       const FuseFaults& faults) {
    if (auto reason = fuse_unavailable_reason()) {
        return std::unexpected(*reason);
    }
    std::vector<std::string> command{test_fuse_program()};
    for (std::string& argument : faults.arguments()) {
        command.push_back(std::move(argument));
    }
    command.push_back(backing.string());
    command.push_back(mount_point.string());
    command.emplace_back("-f");  // the process lives as long as the mount: the test reaps it
    command.emplace_back("-o");
    // allow_other is added only when permitted, since fusermount3 refuses it for an ordinary user
    // unless /etc/fuse.conf has user_allow_other.
    command.emplace_back(may_allow_others() ? "default_permissions,allow_other,fsname=vt_test_fuse"
                                            : "default_permissions,fsname=vt_test_fuse");

    // mkstemp replaces the XXXXXX in place, so log_path then names the created file.
    char log_path[] = "/tmp/vt-test-fuse-XXXXXX";
    const int log = ::mkstemp(log_path);
    if (log < 0) {
        return std::unexpected(std::string("cannot make a log file: ") + std::strerror(errno));
    }
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    // Taken before fork: if the parent died before prctl ran, the child would never get the
    // signal, so it compares getppid with this and quits.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log);
        ::unlink(log_path);
        return std::unexpected(std::string("cannot start the test file system: ") +
                               std::strerror(errno));
    }
    if (pid == 0) {
        // A test killed on the way leaves no file system behind: libfuse unmounts on SIGTERM.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log);

    bool exited = false;
    // Ends early when the program exits (a mount that failed) or the mount point turns live;
    // otherwise gives up after 10 s.
    const bool live = wait_until(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return true;
            }
            return is_mount_live(mount_point);
        },
        10s);
    std::string output = read_all(log_path);
    ::unlink(log_path);
    // exited is tested first, because the wait also stops with live true when the program exited.
    if (exited || !live) {
        // Not exited means the wait timed out, so the program is killed and reaped.
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return std::unexpected("cannot mount the test file system at " + mount_point.string() +
                               (output.empty() ? std::string() : ": " + output));
    }
    return FuseMount(backing, mount_point, pid);
}

FuseMount::FuseMount(std::filesystem::path backing, std::filesystem::path mount_point, pid_t pid)
    : backing_(std::move(backing)),
      mount_point_(std::move(mount_point)),
      pid_(pid),
      owner_(::getpid()) {}

// The moved-from object gets pid_ -1, so its destructor unmounts nothing.
FuseMount::FuseMount(FuseMount&& other) noexcept
    : backing_(std::move(other.backing_)),
      mount_point_(std::move(other.mount_point_)),
      pid_(std::exchange(other.pid_, -1)),
      owner_(other.owner_) {}

FuseMount& FuseMount::operator=(FuseMount&& other) noexcept {
    if (this != &other) {
        unmount();
        backing_ = std::move(other.backing_);
        mount_point_ = std::move(other.mount_point_);
        pid_ = std::exchange(other.pid_, -1);
        owner_ = other.owner_;
    }
    return *this;
}

FuseMount::~FuseMount() {
    unmount();
}

bool FuseMount::unmount() {
    // Nothing to do after an earlier unmount or a move, or in a forked process that did not mount:
    // true.
    if (pid_ < 0 || owner_ != ::getpid()) {
        return true;
    }
    // Cleared first, so a second call returns at the check above.
    const pid_t pid = std::exchange(pid_, -1);
    bool gone = ::geteuid() == 0 ? ::umount2(mount_point_.c_str(), 0) == 0
                                 : run_quietly({"fusermount3", "-u", "-q", mount_point_.string()});
    if (gone) {
        // After a plain unmount the program is given 5 s to end by itself before SIGTERM.
        if (!reaped_within(pid, 5s)) {
            ::kill(pid, SIGTERM);
        }
    } else {
        // Still in use (a descriptor a test left open): detach it from the tree; the
        // program would serve that descriptor until it is closed, so it is ended.
        gone = ::geteuid() == 0
                   ? ::umount2(mount_point_.c_str(), MNT_DETACH) == 0
                   : run_quietly({"fusermount3", "-u", "-z", "-q", mount_point_.string()});
        ::kill(pid, SIGTERM);
    }
    // Whichever branch ran, the child is reaped, with SIGKILL after 2 s more.
    if (!reaped_within(pid, 2s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return gone;
}

}  // namespace vt::testing

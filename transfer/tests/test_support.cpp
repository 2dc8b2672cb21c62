/*
 * Test doubles and file helpers for the transfer tests. RecordingEnv wraps another Env: each call
 * goes through enter(), which logs a Call, maps descriptors to the paths they were opened with,
 * and lets the `before` hook fail the call or act on the disk first. run_killed_at and
 * run_unprivileged fork a child and report only how it ended or its exit status. The free
 * functions build trees with exact modes and turn them into sorted maps that tests compare.
 */
#include "transfer/tests/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vt::transfer::testing {

void remove_all(const std::string& path) {
    vt::testing::remove_tree(path);
}

// Only "rename" is refused, which rename_no_replace_at records; "replace" from rename_over_at or
// rename_replacing passes, so the engine keeps a rename that replaces.
std::optional<Error> refuse_no_replace_rename(const RecordingEnv::Call& call) {
    if (call.op == "rename") {
        return errno_error(EINVAL);
    }
    return std::nullopt;
}

RunEnd run_killed_at(int kill_at, bool skip_sync, const std::function<void(Env&)>& body,
                     bool links_only) {
    // Flushing before the fork keeps the child from writing the parent's buffered stdio output a
    // second time.
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        RecordingEnv env;
        env.skip_sync = skip_sync;
        int changes = 0;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // Only calls that mutate are counted, so kill_at = 3 dies just before the third change
            // whatever reads come between; with kill_at 0 the pre-incremented count, starting at
            // 1, never matches.
            if (call.mutates() && ++changes == kill_at) {
                ::raise(SIGKILL);
            }
            // The hook returns nothing on the killing call because the child is already dead by
            // then.
            return links_only ? refuse_no_replace_rename(call) : std::nullopt;
        };
        // _exit skips atexit handlers and stdio flushing in the child, so its copy of the test
        // runner does not tear down or print twice.
        body(env);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Any other end, such as a clean exit, is checked for status 0 and reported as completed.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return RunEnd::killed;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return RunEnd::completed;
}

void write_file(const std::string& path, const std::string& contents, mode_t mode) {
    // The file is created owner-only and only gets its mode after the contents are written, so
    // umask never changes the final mode and no wider mode is in force while writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path);
    }
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        // A write that returns 0 or -1, including one interrupted by a signal, throws rather than
        // retrying.
        if (n <= 0) {
            throw std::runtime_error("short write " + path);
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

void make_folder(const std::string& path, mode_t mode) {
    // Throws when the path already exists; mkdir's mode is cut by umask (0777 under 022 gives
    // 0755), so the chmod that follows sets the exact mode asked for.
    if (::mkdir(path.c_str(), mode) != 0) {
        throw std::runtime_error("mkdir " + path);
    }
    ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat: a link counts as existing even when its target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
}

dev_t device_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_dev;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list rather than an error.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    // readdir order depends on the file system; sorting makes lists comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Fills out with one entry per path, keyed relative to root with "." for root itself. For a root
// holding file "a" with "alpha" at inode 12, it adds "." as "dir <ino>" and "a" as "file 12
// alpha".
void snapshot_into(const std::string& root, const std::string& relative,
                   std::map<std::string, std::string>& out) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    // A path that vanished between listing and lstat is left out, not an error.
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    std::string key = relative.empty() ? "." : relative;
    if (S_ISDIR(st.st_mode)) {
        out[key] = "dir " + std::to_string(st.st_ino);
        for (const auto& name : names_in(path)) {
            snapshot_into(root, relative.empty() ? name : relative + "/" + name, out);
        }
    } else if (S_ISREG(st.st_mode)) {
        out[key] = "file " + std::to_string(st.st_ino) + " " + read_file(path);
    } else {
        // lstat does not follow links, so a link, even one to a folder, becomes "other" and is not
        // walked into.
        out[key] = "other " + std::to_string(st.st_ino);
    }
}

}  // namespace

std::map<std::string, std::string> tree_snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    snapshot_into(root, "", out);
    return out;
}

// Drops the inode, the second word: "file 12 alpha" becomes "file alpha" and "dir 10" becomes
// "dir". Only the first two spaces are looked for, so file contents with spaces stay whole.
std::map<std::string, std::string> contents_of(const std::string& root) {
    auto snapshot = tree_snapshot(root);
    for (auto& [path, entry] : snapshot) {
        auto first = entry.find(' ');
        auto second = entry.find(' ', first + 1);
        entry = entry.substr(0, first) +
                (second == std::string::npos ? std::string() : entry.substr(second));
    }
    return snapshot;
}

Error errno_error(int code) {
    return os_error(code);
}

bool RecordingEnv::Call::mutates() const {
    // Calls that change the disk or push data to it, fsync included; opens, stats, lists, reads,
    // dup and close do not count, so run_killed_at kills only before one of these.
    return op == "create" || op == "write" || op == "copy_range" || op == "ftruncate" ||
           op == "fsync" || op == "fchmod" || op == "chmod" || op == "mkdir" || op == "rename" ||
           op == "replace" || op == "link" || op == "unlink" || op == "rmdir" || op == "unlinkat" ||
           op == "rmdirat";
}

std::string RecordingEnv::Call::text() const {
    // Only rename, replace and link show their `to`, e.g. "rename /d/x -> /d/y"; the attribute or
    // list name other calls keep in `to` is left out.
    return op + " " + path + (op == "rename" || op == "replace" || op == "link" ? " -> " + to : "");
}

std::vector<std::string> RecordingEnv::call_texts(bool mutating_only) const {
    std::vector<std::string> texts;
    for (const auto& call : calls) {
        if (!mutating_only || call.mutates()) {
            texts.push_back(call.text());
        }
    }
    return texts;
}

std::optional<Error> RecordingEnv::enter(Call call) {
    // The hook runs with the lock held, so calls from the engine's second thread wait until it
    // returns.
    std::lock_guard hold(lock_);
    // Reads are skipped in the log unless record_reads is set, but the hook still sees each one.
    if ((call.op != "read" && call.op != "pread") || record_reads) {
        calls.push_back(call);
    }
    if (before) {
        return before(call);
    }
    return std::nullopt;
}

std::string RecordingEnv::path_at(int folder, const std::string& name) const {
    // With AT_FDCWD the name is used as given; otherwise the folder's recorded path is joined with
    // it.
    return folder == AT_FDCWD ? name : path_of(folder) + "/" + name;
}

std::string RecordingEnv::path_of(int fd) const {
    std::lock_guard hold(lock_);
    auto it = fd_paths_.find(fd);
    // "?" marks a descriptor not opened through this env.
    return it == fd_paths_.end() ? "?" : it->second;
}

Result<int> RecordingEnv::open(const std::string& path, int flags, mode_t mode) {
    // Opening with O_CREAT is logged as "create" so it counts as a change; when the hook returns
    // an error the real open is never made.
    if (auto e = enter({(flags & O_CREAT) ? "create" : "open", path, ""})) {
        return fail(*e);
    }
    auto fd = inner_.open(path, flags, mode);
    if (fd) {
        std::lock_guard hold(lock_);
        fd_paths_[*fd] = path;
    }
    return fd;
}

Status RecordingEnv::close(int fd) {
    auto e = enter({"close", path_of(fd), ""});
    {
        // The mapping goes before the real close so that a number the kernel reuses for another
        // thread's open is not erased afterwards.
        std::lock_guard hold(lock_);
        fd_paths_.erase(fd);
    }
    auto closed = inner_.close(fd);  // a descriptor is never leaked, even on an injected error
    if (e) {
        return fail(*e);
    }
    return closed;
}

Result<int> RecordingEnv::duplicate(int fd) {
    if (auto e = enter({"dup", path_of(fd), ""})) {
        return fail(*e);
    }
    auto copy = inner_.duplicate(fd);
    if (copy) {
        std::lock_guard hold(lock_);
        // The lock is already held here and path_of locks again, which the recursive mutex allows;
        // the copy inherits the original's path.
        fd_paths_[*copy] = path_of(fd);
    }
    return copy;
}

Result<FileStatus> RecordingEnv::status(const std::string& path, bool follow_links) {
    if (auto e = enter({follow_links ? "stat" : "lstat", path, ""})) {
        return fail(*e);
    }
    return inner_.status(path, follow_links);
}

Result<FileStatus> RecordingEnv::status_of(int fd) {
    if (auto e = enter({"fstat", path_of(fd), ""})) {
        return fail(*e);
    }
    return inner_.status_of(fd);
}

Result<std::string> RecordingEnv::real_path(const std::string& path) {
    if (auto e = enter({"realpath", path, ""})) {
        return fail(*e);
    }
    return inner_.real_path(path);
}

Result<size_t> RecordingEnv::read(int fd, std::span<std::byte> buffer) {
    if (auto e = enter({"read", path_of(fd), ""})) {
        return fail(*e);
    }
    auto got = inner_.read(fd, buffer);
    if (got) {
        std::lock_guard hold(lock_);
        // Sizes of successful reads are kept even when the reads themselves are not logged.
        read_sizes.push_back(*got);
    }
    return got;
}

Result<size_t> RecordingEnv::write(int fd, std::span<const std::byte> data) {
    if (auto e = enter({"write", path_of(fd), ""})) {
        return fail(*e);
    }
    return inner_.write(fd, data);
}

Result<size_t> RecordingEnv::copy_range(int from_fd, int to_fd, size_t max_bytes) {
    if (auto e = enter({"copy_range", path_of(to_fd), ""})) {
        return fail(*e);
    }
    return inner_.copy_range(from_fd, to_fd, max_bytes);
}

// Recorded like read: only when a test asks for reads.
Result<size_t> RecordingEnv::read_at(int fd, uint64_t offset, std::span<std::byte> buffer) {
    if (auto e = enter({"pread", path_of(fd), ""})) {
        return fail(*e);
    }
    return inner_.read_at(fd, offset, buffer);
}

Result<uint64_t> RecordingEnv::seek(int fd, int64_t offset, int whence) {
    if (auto e = enter({"lseek", path_of(fd), ""})) {
        return fail(*e);
    }
    return inner_.seek(fd, offset, whence);
}

Status RecordingEnv::resize(int fd, uint64_t length) {
    if (auto e = enter({"ftruncate", path_of(fd), ""})) {
        return fail(*e);
    }
    return inner_.resize(fd, length);
}

Status RecordingEnv::sync(int fd) {
    if (auto e = enter({"fsync", path_of(fd), ""})) {
        return fail(*e);
    }
    // With skip_sync the hook still sees the fsync, and it still counts as a change, but nothing
    // is flushed and success is returned.
    if (skip_sync) {
        return {};
    }
    return inner_.sync(fd);
}

Status RecordingEnv::set_mode(int fd, uint32_t mode) {
    if (auto e = enter({"fchmod", path_of(fd), ""})) {
        return fail(*e);
    }
    return inner_.set_mode(fd, mode);
}

Status RecordingEnv::set_mode_of_path(const std::string& path, uint32_t mode) {
    if (auto e = enter({"chmod", path, ""})) {
        return fail(*e);
    }
    return inner_.set_mode_of_path(path, mode);
}

Status RecordingEnv::make_folder(const std::string& path, mode_t mode) {
    if (auto e = enter({"mkdir", path, ""})) {
        return fail(*e);
    }
    return inner_.make_folder(path, mode);
}

// Recorded as the path calls are, with each folder's path and the name joined.
Status RecordingEnv::rename_no_replace_at(int from_folder, const std::string& from, int to_folder,
                                          const std::string& to) {
    if (auto e = enter({"rename", path_at(from_folder, from), path_at(to_folder, to)})) {
        return fail(*e);
    }
    return inner_.rename_no_replace_at(from_folder, from, to_folder, to);
}

Status RecordingEnv::rename_over_at(int from_folder, const std::string& from, int to_folder,
                                    const std::string& to) {
    if (auto e = enter({"replace", path_at(from_folder, from), path_at(to_folder, to)})) {
        return fail(*e);
    }
    return inner_.rename_over_at(from_folder, from, to_folder, to);
}

Status RecordingEnv::rename_replacing(const std::string& from, const std::string& to) {
    // Logged as "replace", so refuse_no_replace_rename lets it through.
    if (auto e = enter({"replace", from, to})) {
        return fail(*e);
    }
    return inner_.rename_replacing(from, to);
}

Status RecordingEnv::hard_link_at(int from_folder, const std::string& existing, int to_folder,
                                  const std::string& new_name) {
    if (auto e = enter({"link", path_at(from_folder, existing), path_at(to_folder, new_name)})) {
        return fail(*e);
    }
    return inner_.hard_link_at(from_folder, existing, to_folder, new_name);
}

Status RecordingEnv::remove_file(const std::string& path) {
    if (auto e = enter({"unlink", path, ""})) {
        return fail(*e);
    }
    return inner_.remove_file(path);
}

Status RecordingEnv::remove_folder(const std::string& path) {
    if (auto e = enter({"rmdir", path, ""})) {
        return fail(*e);
    }
    return inner_.remove_folder(path);
}

Result<std::vector<std::string>> RecordingEnv::list_folder(const std::string& path) {
    if (auto e = enter({"list", path, ""})) {
        return fail(*e);
    }
    return inner_.list_folder(path);
}

// Calls inside an open folder are recorded with the folder's path and the name joined.
Result<int> RecordingEnv::open_at(int folder, const std::string& name, int flags, mode_t mode) {
    const std::string path = path_of(folder) + "/" + name;
    if (auto e = enter({(flags & O_CREAT) ? "create" : "openat", path, ""})) {
        return fail(*e);
    }
    auto fd = inner_.open_at(folder, name, flags, mode);
    if (fd) {
        std::lock_guard hold(lock_);
        fd_paths_[*fd] = path;
    }
    return fd;
}

Status RecordingEnv::make_folder_at(int folder, const std::string& name, mode_t mode) {
    if (auto e = enter({"mkdir", path_at(folder, name), ""})) {
        return fail(*e);
    }
    return inner_.make_folder_at(folder, name, mode);
}

Status RecordingEnv::set_mode_at(int folder, const std::string& name, uint32_t mode) {
    if (auto e = enter({"chmod", path_at(folder, name), ""})) {
        return fail(*e);
    }
    return inner_.set_mode_at(folder, name, mode);
}

Result<FileStatus> RecordingEnv::status_at(int folder, const std::string& name) {
    if (auto e = enter({"lstatat", path_of(folder) + "/" + name, ""})) {
        return fail(*e);
    }
    return inner_.status_at(folder, name);
}

Status RecordingEnv::remove_at(int folder, const std::string& name, bool is_folder) {
    if (auto e = enter({is_folder ? "rmdirat" : "unlinkat", path_of(folder) + "/" + name, ""})) {
        return fail(*e);
    }
    return inner_.remove_at(folder, name, is_folder);
}

Result<std::vector<std::string>> RecordingEnv::list_open_folder(int folder) {
    if (auto e = enter({"listat", path_of(folder), ""})) {
        return fail(*e);
    }
    return inner_.list_open_folder(folder);
}

Result<bool> RecordingEnv::holds_attribute(int fd, const std::string& name) {
    // The attribute name is kept in `to`, which text() does not show.
    if (auto e = enter({"fgetxattr", path_of(fd), name})) {
        return fail(*e);
    }
    return inner_.holds_attribute(fd, name);
}

Result<void*> RecordingEnv::access_list(int fd, bool default_list) {
    if (auto e = enter({"acl_get", path_of(fd), default_list ? "default" : "access"})) {
        return fail(*e);
    }
    return inner_.access_list(fd, default_list);
}

Status RecordingEnv::set_access_list(int fd, bool default_list, void* list) {
    if (auto e = enter({"acl_set", path_of(fd), default_list ? "default" : "access"})) {
        return fail(*e);
    }
    return inner_.set_access_list(fd, default_list, list);
}

uint64_t RecordingEnv::wall_clock_ms() {
    // A fixed clock or pid makes names built from them the same in each run.
    return fixed_clock ? *fixed_clock : inner_.wall_clock_ms();
}
uint32_t RecordingEnv::random_below(uint32_t bound) {
    // Not logged and never failed by the hook.
    return inner_.random_below(bound);
}
int RecordingEnv::process_id() {
    return fixed_pid ? *fixed_pid : inner_.process_id();
}

void RecordingEnv::report(const std::string& line) {
    reports.push_back(line);
    if (echo_reports) {
        inner_.report(line);
    }
}

void RecordingEnv::tell_user(const std::string& text) {
    told_user.push_back(text);
}

// body runs in a forked copy, so what it changes in captured variables stays in the child; only
// its return value comes back, through the exit status, and so only its low 8 bits (300 comes back
// as 44).
std::optional<int> run_unprivileged(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (::geteuid() == 0) {
            const gid_t nobody = 65534;
            // Groups are dropped before the user, since once the user is nobody the process may no
            // longer change its groups; 125 reports that the drop failed.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0) {
                ::_exit(125);
            }
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        return 126;  // killed: a failure, not a skip
    }
    if (WEXITSTATUS(status) == 125) {
        // The 125 from the child becomes none, as a failed fork does: privileges could not be
        // dropped here.
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

}  // namespace vt::transfer::testing

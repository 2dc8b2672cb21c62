#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "transfer/env.h"

namespace vt::transfer::testing {

using vt::testing::mode_of;
using vt::testing::read_file;
using vt::testing::TempDir;
void write_file(const std::string& path, const std::string& contents, mode_t mode = 0644);
void make_folder(const std::string& path, mode_t mode = 0755);
bool exists(const std::string& path);  // lstat
ino_t inode_of(const std::string& path);
dev_t device_of(const std::string& path);
std::vector<std::string> names_in(const std::string& folder);  // sorted
// Every path under root (relative, sorted) with a type letter and contents for files.
std::map<std::string, std::string> tree_snapshot(const std::string& root);
// The same without inode numbers: a copy has the contents, not the inodes.
std::map<std::string, std::string> contents_of(const std::string& root);
void remove_all(const std::string& path);

// Wraps the real system: records every call, can fail any of them or act before it.
class RecordingEnv final : public Env {
  public:
    struct Call {
        std::string op;    // open, create, close, dup, status, fstat, realpath, read, write,
                           // copy_range, pread, lseek, ftruncate, fsync, fchmod, chmod, mkdir,
                           // rename (refusing to replace), replace, link, unlink, rmdir, list,
                           // openat, lstatat, unlinkat, rmdirat, listat, fgetxattr,
                           // acl_get, acl_set
        std::string path;  // for descriptor calls, the path the descriptor was opened with
        std::string to;    // rename, replace and link only
        bool mutates() const;
        std::string text() const;
    };

    explicit RecordingEnv(Env& inner = system_env()) : inner_(inner) {}

    // Called before each call is carried out; an error returned makes the call fail with it.
    std::function<std::optional<Error>(const Call&)> before;
    bool record_reads = false;  // read calls are many; off unless a test wants them
    bool skip_sync = false;     // a kill cannot lose what the kernel accepted
    std::optional<uint64_t> fixed_clock;
    std::optional<int> fixed_pid;
    bool echo_reports = false;

    std::vector<Call> calls;
    std::vector<std::string> reports;
    std::vector<std::string> told_user;
    std::vector<size_t> read_sizes;

    std::vector<std::string> call_texts(bool mutating_only) const;

    Result<int> open(const std::string& path, int flags, mode_t mode) override;
    Status close(int fd) override;
    Result<int> duplicate(int fd) override;
    Result<FileStatus> status(const std::string& path, bool follow_links) override;
    Result<FileStatus> status_of(int fd) override;
    Result<std::string> real_path(const std::string& path) override;
    Result<size_t> read(int fd, std::span<std::byte> buffer) override;
    Result<size_t> write(int fd, std::span<const std::byte> data) override;
    Result<size_t> copy_range(int from_fd, int to_fd, size_t max_bytes) override;
    Result<size_t> read_at(int fd, uint64_t offset, std::span<std::byte> buffer) override;
    Result<uint64_t> seek(int fd, int64_t offset, int whence) override;
    Status resize(int fd, uint64_t length) override;
    Status sync(int fd) override;
    Status set_mode(int fd, uint32_t mode) override;
    Status set_mode_of_path(const std::string& path, uint32_t mode) override;
    Status make_folder(const std::string& path, mode_t mode) override;
    Status rename_no_replace_at(int from_folder, const std::string& from, int to_folder,
                                const std::string& to) override;
    Status rename_replacing(const std::string& from, const std::string& to) override;
    Status rename_over_at(int from_folder, const std::string& from, int to_folder,
                          const std::string& to) override;
    Status hard_link_at(int from_folder, const std::string& existing, int to_folder,
                        const std::string& new_name) override;
    Status remove_file(const std::string& path) override;
    Status remove_folder(const std::string& path) override;
    Result<std::vector<std::string>> list_folder(const std::string& path) override;
    Result<int> open_at(int folder, const std::string& name, int flags, mode_t mode) override;
    Status make_folder_at(int folder, const std::string& name, mode_t mode) override;
    Status set_mode_at(int folder, const std::string& name, uint32_t mode) override;
    Result<FileStatus> status_at(int folder, const std::string& name) override;
    Status remove_at(int folder, const std::string& name, bool is_folder) override;
    Result<std::vector<std::string>> list_open_folder(int folder) override;
    Result<bool> holds_attribute(int fd, const std::string& name) override;
    Result<void*> access_list(int fd, bool default_list) override;
    Status set_access_list(int fd, bool default_list, void* list) override;
    uint64_t wall_clock_ms() override;
    uint32_t random_below(uint32_t bound) override;
    int process_id() override;
    void report(const std::string& line) override;
    void tell_user(const std::string& text) override;

  private:
    std::optional<Error> enter(Call call);
    std::string path_of(int fd) const;
    // A name inside an open folder as one path (a path already beside AT_FDCWD).
    std::string path_at(int folder, const std::string& name) const;

    Env& inner_;
    std::map<int, std::string> fd_paths_;
    // The copy engine reads a copy back on a second thread: the record and the hook are
    // entered by one thread at a time.
    mutable std::recursive_mutex lock_;
};

enum class RunEnd { killed, completed };

// Runs body in a child process whose recording env kills the child (SIGKILL) before its
// kill_at-th change (1-based; 0 never kills); `skip_sync` leaves out the flushes.
// `links_only`: every rename that refuses to replace fails with EINVAL, as on file systems
// such as ntfs-3g, so the engine links and unlinks instead.
RunEnd run_killed_at(int kill_at, bool skip_sync, const std::function<void(Env&)>& body,
                     bool links_only = false);

// The error a file system without a rename that refuses to replace gives (EINVAL) for each
// such rename, none for other calls.
std::optional<Error> refuse_no_replace_rename(const RecordingEnv::Call& call);

// An error as a failed system call gives it.
Error errno_error(int code);

// Runs body in a child process with the user and group "nobody"; the child's exit status,
// or none when privileges cannot be dropped here. Not root: runs body in a child as is.
std::optional<int> run_unprivileged(const std::function<int()>& body);

}  // namespace vt::transfer::testing

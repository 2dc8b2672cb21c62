/*
 * Implements the Env seam over Linux system calls. The base Env supplies defaults: copy_range,
 * read_at, seek and resize answer unsupported so callers fall back, the by-path rename and link go
 * through their *_at forms with AT_FDCWD, and the access-list calls go to libacl. SystemEnv maps
 * every remaining call onto one system call or onto the platform FileSystem. Before a call it
 * checks names for a NUL byte, or for being a single component inside an open folder, and after it
 * turns a failing errno into an error. system_env() hands out one shared SystemEnv for the
 * process.
 */
#include "transfer/env.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

#include "platform/common/report.h"
#include "platform/common/user_notices.h"
#include "transfer/paths.h"

namespace vt::transfer {

// Each test reads only the type bits of mode, which from_statx fills from stx_mode.
bool FileStatus::is_folder() const {
    return S_ISDIR(mode);
}
bool FileStatus::is_regular() const {
    return S_ISREG(mode);
}
bool FileStatus::is_symlink() const {
    return S_ISLNK(mode);
}

Result<size_t> Env::copy_range(int, int, size_t) {
    return fail(ErrorKind::unsupported, "copying inside the system is not available here");
}

Result<size_t> Env::read_at(int, uint64_t, std::span<std::byte>) {
    return fail(ErrorKind::unsupported, "positioned reads are not available here");
}

Result<uint64_t> Env::seek(int, int64_t, int) {
    return fail(ErrorKind::unsupported, "seeking is not available here");
}

// Built on list_folder, so an override of list_folder alone also changes this listing; a listing
// failure is passed on as it came.
Result<std::vector<Env::ListedName>> Env::list_folder_telling_files(const std::string& path) {
    auto names = list_folder(path);
    if (!names) {
        return fail(names.error());
    }
    std::vector<ListedName> listed;
    listed.reserve(names->size());
    for (auto& name : *names) {
        listed.push_back({std::move(name), false});
    }
    return listed;
}

Status Env::resize(int, uint64_t) {
    return fail(ErrorKind::unsupported, "resizing files is not available here");
}

// AT_FDCWD makes the *_at form take each name as a whole path, and invalid_at then lets it hold a
// '/'.
Status Env::rename_no_replace(const std::string& from, const std::string& to) {
    return rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, to);
}

Status Env::hard_link(const std::string& existing, const std::string& new_name) {
    return hard_link_at(AT_FDCWD, existing, AT_FDCWD, new_name);
}

void Env::tell_user(const std::string& text) {
    keep_user_notice(text);
}

// A null buffer of size 0 asks only for the value's size, so nothing is read. A size of 0 or more
// means the attribute is there, ENODATA means it is absent, and any other errno is an error.
Result<bool> Env::holds_attribute(int fd, const std::string& name) {
    if (::fgetxattr(fd, name.c_str(), nullptr, 0) >= 0) {
        return true;
    }
    if (errno == ENODATA) {
        return false;
    }
    return fail(os_error(errno));
}

// The default list is read by path through open_fd_path, because acl_get_fd returns only the
// access list. The acl_t is returned as an untyped pointer that the caller owns.
Result<void*> Env::access_list(int fd, bool default_list) {
    acl_t list =
        default_list ? acl_get_file(open_fd_path(fd).c_str(), ACL_TYPE_DEFAULT) : acl_get_fd(fd);
    if (!list) {
        return fail(os_error(errno));
    }
    return static_cast<void*>(list);
}

// As in access_list, the default list is set by path and the access list through the descriptor;
// the list passed in stays the caller's.
Status Env::set_access_list(int fd, bool default_list, void* list) {
    const int set = default_list ? acl_set_file(open_fd_path(fd).c_str(), ACL_TYPE_DEFAULT,
                                                static_cast<acl_t>(list))
                                 : acl_set_fd(fd, static_cast<acl_t>(list));
    return set == 0 ? Status{} : fail(os_error(errno));
}

// Counts the entries of /proc/self/fd, skipping dot names. For example, a soft limit of 1024 with
// 10 entries listed (9 open plus the listing's own) gives 1015. An unlimited limit or an
// unreadable /proc gives none.
std::optional<uint64_t> Env::descriptors_available() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    DIR* open_now = ::opendir("/proc/self/fd");
    if (open_now == nullptr) {
        return std::nullopt;
    }
    uint64_t in_use = 0;
    while (const struct dirent* entry = ::readdir(open_now)) {
        if (entry->d_name[0] != '.') {
            ++in_use;
        }
    }
    ::closedir(open_now);
    // The listing's own descriptor was counted too.
    in_use = in_use > 0 ? in_use - 1 : 0;
    // When more descriptors are open than the soft limit allows, the result is 0 rather than a
    // wrapped unsigned value.
    return limit.rlim_cur > in_use ? limit.rlim_cur - in_use : 0;
}

namespace {

bool holds_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// A name that is not empty and holds no NUL and no '/'; "." and ".." still pass.
bool is_single_name(const std::string& name) {
    return !name.empty() && !holds_nul(name) && name.find('/') == std::string::npos;
}

Error not_a_single_name_error() {
    return Error(ErrorKind::invalid_input, "not a single file name");
}

// A name inside an open folder is one component; beside AT_FDCWD it is a path.
std::optional<Error> invalid_at(int folder, const std::string& name) {
    if (holds_nul(name)) {
        return unexpected_nul_error();
    }
    // Beside AT_FDCWD only the NUL check applies, so relative and absolute paths are accepted.
    if (folder != AT_FDCWD && !is_single_name(name)) {
        return not_a_single_name_error();
    }
    return std::nullopt;
}

// Every name except "." and ".." in the folder open as `fd`, read from its start, each given
// to `take` with its entry; `fd` is taken over (closed on every path).
template <typename Take>
Status read_entries(int fd, Take take) {
    // On success fdopendir takes over fd, and the later closedir closes it; on failure it is
    // closed here by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int code = errno;
        ::close(fd);
        return fail(os_error(code));
    }
    // A duplicated descriptor shares the folder's read position.
    ::rewinddir(dir);
    while (true) {
        // A null readdir return means either the end or a failure, so errno is cleared first and
        // only a set errno counts as a failure.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            int code = errno;
            ::closedir(dir);
            if (code != 0) {
                return fail(os_error(code));
            }
            return {};
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            // `name` points into the dirent buffer, which the next readdir may overwrite, so
            // `take` must copy what it keeps.
            take(name, *entry);
        }
    }
}

// Copies each name into an owned string. A read error partway through discards the names already
// read.
Result<std::vector<std::string>> read_names(int fd) {
    std::vector<std::string> names;
    auto read =
        read_entries(fd, [&](std::string_view name, const dirent&) { names.emplace_back(name); });
    if (!read) {
        return fail(read.error());
    }
    return names;
}

std::unexpected<Error> last_os_error() {
    return fail(os_error(errno));
}

// The device is rebuilt from its major and minor halves. allocated comes from stx_blocks in
// 512-byte units, so 8 blocks give 4096 bytes. created is set only when STATX_BTIME came back in
// stx_mask.
FileStatus from_statx(const struct statx& sx) {
    FileStatus status;
    status.device = static_cast<int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    status.inode = sx.stx_ino;
    status.mode = sx.stx_mode;
    status.size = sx.stx_size;
    status.allocated = sx.stx_blocks * 512;
    status.owner = sx.stx_uid;
    status.group = sx.stx_gid;
    status.modified = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    status.changed = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME) {
        status.created = RawTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    }
    return status;
}

// Birth time is asked for along with the basic fields. A file system without it leaves STATX_BTIME
// out of the returned mask, and created then stays empty.
constexpr unsigned kStatusMask = STATX_BASIC_STATS | STATX_BTIME;

// The real Env: each override wraps one system call or forwards to the platform FileSystem.
class SystemEnv final : public Env {
  public:
    // The calls an atomic write makes are the platform's own.
    Result<int> open(const std::string& path, int flags, mode_t mode) override {
        return files().open(path, flags, mode);
    }
    Status close(int fd) override { return files().close(fd); }
    Result<size_t> write(int fd, std::span<const std::byte> data) override {
        return files().write(fd, data);
    }
    Status sync(int fd) override { return files().sync(fd); }
    Status rename_replacing(const std::string& from, const std::string& to) override {
        return files().rename_replacing(from, to);
    }
    Status remove_file(const std::string& path) override { return files().remove_file(path); }
    int process_id() override { return files().process_id(); }

    Result<int> duplicate(int fd) override {
        // The copy takes the lowest free number from 3 up, so it can never land on standard input,
        // output or error. Close-on-exec keeps a started child from inheriting it.
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            return last_os_error();
        }
        return copy;
    }
    Result<FileStatus> status(const std::string& path, bool follow_links) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        struct statx sx {};
        // Without following, a final link is described itself rather than its target.
        int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
        if (::statx(AT_FDCWD, path.c_str(), flags, kStatusMask, &sx) != 0) {
            return last_os_error();
        }
        return from_statx(sx);
    }
    Result<FileStatus> status_of(int fd) override {
        struct statx sx {};
        // AT_EMPTY_PATH with an empty name describes the open descriptor itself rather than a name
        // inside it.
        if (::statx(fd, "", AT_EMPTY_PATH, kStatusMask, &sx) != 0) {
            return last_os_error();
        }
        return from_statx(sx);
    }
    Result<std::string> real_path(const std::string& path) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        // With a null buffer, realpath allocates the result with malloc, so it is freed once
        // copied into the string.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return last_os_error();
        }
        std::string result(resolved);
        ::free(resolved);
        return result;
    }
    Result<size_t> read(int fd, std::span<std::byte> buffer) override {
        // A single read: it may return fewer bytes than asked and 0 at end of file, so callers
        // must loop for more.
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            return last_os_error();
        }
        return static_cast<size_t>(n);
    }
    Result<size_t> copy_range(int from_fd, int to_fd, size_t max_bytes) override {
        // Null offsets make copy_file_range use and advance each descriptor's own offset; the
        // flags argument must be 0.
        ssize_t n = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, max_bytes, 0);
        if (n < 0) {
            return last_os_error();
        }
        return static_cast<size_t>(n);
    }
    Result<size_t> read_at(int fd, uint64_t offset, std::span<std::byte> buffer) override {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) {
            return last_os_error();
        }
        return static_cast<size_t>(n);
    }
    Result<uint64_t> seek(int fd, int64_t offset, int whence) override {
        // ENXIO from SEEK_DATA or SEEK_HOLE reaches the caller as an ordinary system error, with
        // its code kept.
        off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
        if (at < 0) {
            return last_os_error();
        }
        return static_cast<uint64_t>(at);
    }
    Status resize(int fd, uint64_t length) override {
        if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status set_mode(int fd, uint32_t mode) override {
        // Only the permission, setuid, setgid and sticky bits (07777) are passed on, so a
        // FileStatus mode with its type bits can be handed in as it is.
        if (::fchmod(fd, mode & 07777) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status set_mode_of_path(const std::string& path, uint32_t mode) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        if (::chmod(path.c_str(), mode & 07777) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status make_folder(const std::string& path, mode_t mode) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        // The mode given is reduced by the process umask.
        if (::mkdir(path.c_str(), mode) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status rename_no_replace_at(int from_folder, const std::string& from, int to_folder,
                                const std::string& to) override {
        if (auto invalid = invalid_at(from_folder, from)) {
            return fail(*invalid);
        }
        if (auto invalid = invalid_at(to_folder, to)) {
            return fail(*invalid);
        }
        // RENAME_NOREPLACE checks for and performs the rename in one step, so an item that appears
        // at the target in between is not overwritten; the call then fails with EEXIST.
        if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status rename_over_at(int from_folder, const std::string& from, int to_folder,
                          const std::string& to) override {
        if (auto invalid = invalid_at(from_folder, from)) {
            return fail(*invalid);
        }
        if (auto invalid = invalid_at(to_folder, to)) {
            return fail(*invalid);
        }
        // renameat replaces an existing target of a compatible type in one step.
        if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status hard_link_at(int from_folder, const std::string& existing, int to_folder,
                        const std::string& new_name) override {
        if (auto invalid = invalid_at(from_folder, existing)) {
            return fail(*invalid);
        }
        if (auto invalid = invalid_at(to_folder, new_name)) {
            return fail(*invalid);
        }
        // With flags 0, linkat does not follow a link named as `existing`: the new name refers to
        // the link itself.
        if (::linkat(from_folder, existing.c_str(), to_folder, new_name.c_str(), 0) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status remove_folder(const std::string& path) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        if (::rmdir(path.c_str()) != 0) {
            return last_os_error();
        }
        return {};
    }
    Result<std::vector<std::string>> list_folder(const std::string& path) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        // read_names takes over the descriptor and closes it on every path.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return last_os_error();
        }
        return read_names(fd);
    }
    Result<std::vector<ListedName>> list_folder_telling_files(const std::string& path) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return last_os_error();
        }
        std::vector<ListedName> listed;
        auto read = read_entries(fd, [&](std::string_view name, const dirent& entry) {
            // d_type is DT_LNK for a link and DT_UNKNOWN where the file system does not fill it,
            // so those entries come back untold rather than as files.
            listed.push_back({std::string(name), entry.d_type == DT_REG});
        });
        if (!read) {
            return fail(read.error());
        }
        return listed;
    }
    Result<int> open_at(int folder, const std::string& name, int flags, mode_t mode) override {
        if (!is_single_name(name)) {
            return fail(not_a_single_name_error());
        }
        // O_CLOEXEC is the one flag joined to the caller's, so a started child never inherits the
        // descriptor; O_NOFOLLOW is applied only when the caller passes it.
        int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) {
            return last_os_error();
        }
        return fd;
    }
    Status make_folder_at(int folder, const std::string& name, mode_t mode) override {
        if (!is_single_name(name)) {
            return fail(not_a_single_name_error());
        }
        if (::mkdirat(folder, name.c_str(), mode) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status set_mode_at(int folder, const std::string& name, uint32_t mode) override {
        if (!is_single_name(name)) {
            return fail(not_a_single_name_error());
        }
        if (::fchmodat(folder, name.c_str(), mode & 07777, 0) != 0) {
            return last_os_error();
        }
        return {};
    }
    Result<FileStatus> status_at(int folder, const std::string& name) override {
        if (!is_single_name(name)) {
            return fail(not_a_single_name_error());
        }
        struct statx sx {};
        if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatusMask, &sx) != 0) {
            return last_os_error();
        }
        return from_statx(sx);
    }
    Status remove_at(int folder, const std::string& name, bool is_folder) override {
        if (!is_single_name(name)) {
            return fail(not_a_single_name_error());
        }
        // AT_REMOVEDIR makes unlinkat act as rmdir, so the folder must be empty. is_folder must
        // match the item, or the call fails with EISDIR or ENOTDIR.
        if (::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0) {
            return last_os_error();
        }
        return {};
    }
    Result<std::vector<std::string>> list_open_folder(int folder) override {
        // The duplicate shares the folder's read position, which read_entries rewinds. Only the
        // duplicate is closed, so `folder` stays open for the caller.
        int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            return last_os_error();
        }
        return read_names(fd);
    }
    uint64_t wall_clock_ms() override {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        // A clock set before 1970 gives a negative count, which is clamped to 0 so the unsigned
        // result does not wrap.
        return ms < 0 ? 0 : static_cast<uint64_t>(ms);
    }
    uint32_t random_below(uint32_t bound) override {
        std::lock_guard lock(random_mutex_);
        // The single engine is shared across threads, so each draw is taken under random_mutex_.
        // For example, bound 6 gives 0 to 5. bound must be at least 1, because 0 makes the upper
        // end bound - 1 wrap to the largest uint32_t.
        return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_);
    }
    // The report line: one write, control characters (a newline in a path) escaped.
    void report(const std::string& line) override { report_line(line); }

  private:
    // Forwards the atomic-write calls to the FileSystem returned by system_file_system().
    static FileSystem& files() { return system_file_system(); }

    std::mutex random_mutex_;
    // Seeded once from std::random_device when the single SystemEnv is built.
    std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace

Env& system_env() {
    // A function-local static: built on first use, initialised only once even when first callers
    // race, and the same object for every caller.
    static SystemEnv env;
    return env;
}

}  // namespace vt::transfer

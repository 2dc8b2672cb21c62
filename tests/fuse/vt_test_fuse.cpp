// A pass-through FUSE file system for the tests: it shows a backing folder at a mount point
// and can misbehave as real volumes do (a drive that stores a byte wrong, a share whose
// rename cannot refuse a taken name, a volume without modes or ACLs, a slow disk).
//
//   vt_test_fuse [fault options] BACKING MOUNT_POINT [libfuse options, e.g. -f -o allow_other]
//
// Fault options:
//   --corrupt-offset=N    the byte at offset N of every file is stored XOR 0x01 when a write
//                         covers it (reads then bypass the page cache, so they show it)
//   --change-at-close     when a file written through a descriptor is closed, its first byte
//                         is stored XOR 0x01 (as volumes that write out at close may spoil it)
//   --truncate-at-close   when a file written through a descriptor is closed, it keeps only the
//                         first half of its bytes
//   --no-noreplace        a rename with flags (RENAME_NOREPLACE, RENAME_EXCHANGE) fails with
//                         EINVAL; a plain rename replaces as POSIX says (ntfs-3g, NFS)
//   --no-chmod            no modes, as exfat-fuse: every mode reads 0777 and every owner is the
//                         mounting user, a chmod of permission bits succeeds without effect, a
//                         chmod with set-ID or sticky bits and a chown to anyone else fail with
//                         EPERM
//   --no-chmod=enosys     every chmod fails with ENOSYS (a file system without chmod)
//   --no-chmod=eperm      every chmod fails with EPERM
//   --no-acl              the POSIX ACL names fail with EOPNOTSUPP, other attributes work
//   --no-xattr            every extended attribute call fails with EOPNOTSUPP
//   --no-links            a symbolic link fails with ENOSYS and a hard link with EPERM, as on
//                         exfat-fuse
//   --slow-rename-ms=N    each rename waits N ms before it is carried out
//   --case-insensitive    a name finds an entry that differs from it only in case (ASCII
//                         letters), so a new name that differs only in case is taken; names
//                         keep the case they were made with (exFAT, NTFS as Windows uses it)
//
// Running as root, what a caller creates is given to the caller (uid, and gid unless the
// folder is set-group-ID), as on a local disk.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class ChmodFault { none, like_exfat, enosys, eperm };
enum class CloseFault { none, change_byte, truncate };

struct Faults {
    std::optional<uint64_t> corrupt_offset;
    CloseFault at_close = CloseFault::none;
    bool no_noreplace = false;
    ChmodFault chmod = ChmodFault::none;
    bool no_acl = false;
    bool no_xattr = false;
    bool no_links = false;
    unsigned slow_rename_ms = 0;
    bool case_insensitive = false;
};

Faults faults;
int backing_fd = -1;
uid_t mounting_uid = 0;
gid_t mounting_gid = 0;

int error_code() {
    return -errno;
}

// The name of the entry in `folder` (relative to the backing folder) that differs from `name`
// only in case.
std::optional<std::string> entry_differing_in_case(const std::string& folder,
                                                   const std::string& name) {
    const int fd = ::openat(backing_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(entries)) {
        if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

// On a case-insensitive volume, each name of a relative path that is not there as written
// becomes the entry's that differs only in case, when there is one.
std::string matching_case(const std::string& relative) {
    if (!faults.case_insensitive || relative == ".") {
        return relative;
    }
    std::string mapped;
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string part = relative.substr(start, end - start);
        const std::string prefix = mapped.empty() ? std::string() : mapped + "/";
        std::string candidate = prefix + part;
        struct stat st {};
        if (::fstatat(backing_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            if (auto found = entry_differing_in_case(mapped.empty() ? "." : mapped, part)) {
                candidate = prefix + *found;
            }
        }
        mapped = std::move(candidate);
        start = end + 1;
    }
    return mapped;
}

// A path from libfuse ("/a/b") as a folder descriptor and a name the *at calls take. A path
// longer than the system's limit (a very deep tree) is opened a part at a time.
class At {
  public:
    // `as_written`: the name as given, also on a case-insensitive volume.
    explicit At(const char* path, bool as_written = false)
        : name_(path[1] == '\0' ? "." : path + 1) {
        if (!as_written) {
            name_ = matching_case(name_);
        }
        while (name_.size() >= PATH_MAX - 1) {
            const size_t cut = name_.rfind('/', PATH_MAX - 2);
            if (cut == std::string::npos || cut == 0) {
                break;  // one name over the limit: the call itself fails with ENAMETOOLONG
            }
            const int next = ::openat(dir_, name_.substr(0, cut).c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                break;  // the call fails the same way on the whole path
            }
            release();
            dir_ = next;
            name_ = name_.substr(cut + 1);
        }
    }
    ~At() { release(); }
    At(const At&) = delete;
    At& operator=(const At&) = delete;

    int dir() const { return dir_; }
    const char* name() const { return name_.c_str(); }
    // For the calls without an *at form (extended attributes).
    std::string proc_path() const { return "/proc/self/fd/" + std::to_string(dir_) + "/" + name_; }

  private:
    void release() {
        if (dir_ != backing_fd) {
            ::close(dir_);
        }
    }
    int dir_ = backing_fd;
    std::string name_;
};

// The folder holding path, as libfuse names it.
std::string parent_of(const char* path) {
    std::string_view view(path);
    const size_t slash = view.rfind('/');
    return slash == 0 ? std::string("/") : std::string(view.substr(0, slash));
}

// The mode a caller's new entry gets: the caller's umask applies unless the folder has a
// default ACL, which then decides, as on a local disk (the kernel leaves both to us).
mode_t creation_mode(const char* path, mode_t mode) {
    At parent(parent_of(path).c_str());
    const std::string folder = parent.proc_path();
    if (faults.no_acl || faults.no_xattr ||
        ::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) <= 0) {
        mode &= ~fuse_get_context()->umask;
    }
    return mode;
}

// What a caller creates becomes the caller's, as the kernel does on a local disk.
void give_to_caller(const char* path) {
    if (::geteuid() != 0 || faults.chmod == ChmodFault::like_exfat) {
        return;
    }
    const fuse_context* context = fuse_get_context();
    if (context->uid == 0 && context->gid == 0) {
        return;
    }
    gid_t gid = context->gid;
    struct stat parent {};
    At parent_at(parent_of(path).c_str());
    if (::fstatat(parent_at.dir(), parent_at.name(), &parent, 0) == 0 &&
        (parent.st_mode & S_ISGID) != 0) {
        gid = static_cast<gid_t>(-1);  // the folder's group, already given
    }
    At at(path);
    (void)::fchownat(at.dir(), at.name(), context->uid, gid, AT_SYMLINK_NOFOLLOW);
}

void show_as_volume_without_modes(struct stat* st) {
    if (faults.chmod == ChmodFault::like_exfat) {
        st->st_mode = (st->st_mode & S_IFMT) | 0777;
        st->st_uid = mounting_uid;
        st->st_gid = mounting_gid;
    }
}

void* fs_init(fuse_conn_info* conn, fuse_config* config) {
    config->use_ino = 1;
    config->hard_remove = 1;  // no ".fuse_hidden" files for open files that are removed
    // Nothing cached: every call reaches the backing folder, as a test expects.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // The kernel then checks ACLs as a local disk does.
    if (!faults.no_acl && !faults.no_xattr && (conn->capable & FUSE_CAP_POSIX_ACL) != 0) {
        conn->want |= FUSE_CAP_POSIX_ACL;
    }
    if ((conn->capable & FUSE_CAP_DONT_MASK) != 0) {
        conn->want |= FUSE_CAP_DONT_MASK;  // see creation_mode
    }
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const int result = fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st) : [&] {
        At at(path);
        return ::fstatat(at.dir(), at.name(), st, AT_SYMLINK_NOFOLLOW);
    }();
    if (result != 0) {
        return error_code();
    }
    show_as_volume_without_modes(st);
    return 0;
}

int fs_readlink(const char* path, char* buffer, size_t size) {
    At at(path);
    const ssize_t length = ::readlinkat(at.dir(), at.name(), buffer, size - 1);
    if (length < 0) {
        return error_code();
    }
    buffer[length] = '\0';
    return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t device) {
    mode = creation_mode(path, mode);
    At at(path);
    int result = 0;
    if (S_ISREG(mode)) {
        result = ::openat(at.dir(), at.name(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
        if (result >= 0) {
            ::close(result);
            result = 0;
        }
    } else if (S_ISFIFO(mode)) {
        result = ::mkfifoat(at.dir(), at.name(), mode);
    } else {
        result = ::mknodat(at.dir(), at.name(), mode, device);
    }
    if (result != 0) {
        return error_code();
    }
    give_to_caller(path);
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
    mode = creation_mode(path, mode);
    At at(path);
    if (::mkdirat(at.dir(), at.name(), mode) != 0) {
        return error_code();
    }
    give_to_caller(path);
    return 0;
}

int fs_unlink(const char* path) {
    At at(path);
    return ::unlinkat(at.dir(), at.name(), 0) == 0 ? 0 : error_code();
}

int fs_rmdir(const char* path) {
    At at(path);
    return ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0 ? 0 : error_code();
}

int fs_symlink(const char* target, const char* path) {
    if (faults.no_links) {
        return -ENOSYS;
    }
    At at(path);
    if (::symlinkat(target, at.dir(), at.name()) != 0) {
        return error_code();
    }
    give_to_caller(path);
    return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    if (faults.slow_rename_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.slow_rename_ms));
    }
    if (faults.no_noreplace && flags != 0) {
        return -EINVAL;
    }
    At from_at(from);
    At to_at(to);
    if (faults.case_insensitive && from_at.name() == std::string_view(to_at.name())) {
        // A rename that changes only the case of a name.
        At as_written(to, true);
        return ::renameat2(from_at.dir(), from_at.name(), as_written.dir(), as_written.name(),
                           flags) == 0
                   ? 0
                   : error_code();
    }
    return ::renameat2(from_at.dir(), from_at.name(), to_at.dir(), to_at.name(), flags) == 0
               ? 0
               : error_code();
}

int fs_link(const char* existing, const char* path) {
    if (faults.no_links) {
        return -EPERM;
    }
    At existing_at(existing);
    At at(path);
    return ::linkat(existing_at.dir(), existing_at.name(), at.dir(), at.name(), 0) == 0
               ? 0
               : error_code();
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    switch (faults.chmod) {
        case ChmodFault::like_exfat:
            return (mode & 07000) != 0 ? -EPERM : 0;
        case ChmodFault::enosys:
            return -ENOSYS;
        case ChmodFault::eperm:
            return -EPERM;
        case ChmodFault::none:
            break;
    }
    if (fi != nullptr) {
        return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : error_code();
    }
    At at(path);
    return ::fchmodat(at.dir(), at.name(), mode, 0) == 0 ? 0 : error_code();
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (faults.chmod == ChmodFault::like_exfat) {
        const bool same_user = uid == static_cast<uid_t>(-1) || uid == mounting_uid;
        const bool same_group = gid == static_cast<gid_t>(-1) || gid == mounting_gid;
        return same_user && same_group ? 0 : -EPERM;
    }
    if (fi != nullptr) {
        return ::fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : error_code();
    }
    At at(path);
    return ::fchownat(at.dir(), at.name(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : error_code();
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) {
        return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : error_code();
    }
    At at(path);
    const int fd = ::openat(at.dir(), at.name(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return error_code();
    }
    const int result = ::ftruncate(fd, size) == 0 ? 0 : error_code();
    ::close(fd);
    return result;
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (fi != nullptr) {
        return ::futimens(static_cast<int>(fi->fh), times) == 0 ? 0 : error_code();
    }
    At at(path);
    return ::utimensat(at.dir(), at.name(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : error_code();
}

void read_past_page_cache(fuse_file_info* fi) {
    // The page cache would hand back what was written, not what was stored.
    if (faults.corrupt_offset || faults.at_close != CloseFault::none) {
        fi->direct_io = 1;
    }
}

int fs_open(const char* path, fuse_file_info* fi) {
    At at(path);
    const int fd = ::openat(at.dir(), at.name(), fi->flags | O_CLOEXEC);
    if (fd < 0) {
        return error_code();
    }
    fi->fh = static_cast<uint64_t>(fd);
    read_past_page_cache(fi);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    mode = creation_mode(path, mode);
    At at(path);
    const int fd = ::openat(at.dir(), at.name(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        return error_code();
    }
    fi->fh = static_cast<uint64_t>(fd);
    read_past_page_cache(fi);
    give_to_caller(path);
    return 0;
}

int fs_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t count = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return count < 0 ? error_code() : static_cast<int>(count);
}

// The open files written through since they were opened, for the faults at close.
std::mutex written_lock;
std::set<uint64_t> written_handles;

int fs_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    if (faults.at_close != CloseFault::none) {
        std::lock_guard lock(written_lock);
        written_handles.insert(fi->fh);
    }
    const auto start = static_cast<uint64_t>(offset);
    if (faults.corrupt_offset && *faults.corrupt_offset >= start &&
        *faults.corrupt_offset < start + size) {
        std::vector<char> stored(data, data + size);
        stored[*faults.corrupt_offset - start] ^= 0x01;
        const ssize_t count = ::pwrite(fd, stored.data(), size, offset);
        return count < 0 ? error_code() : static_cast<int>(count);
    }
    const ssize_t count = ::pwrite(fd, data, size, offset);
    return count < 0 ? error_code() : static_cast<int>(count);
}

int fs_statfs(const char*, struct statvfs* st) {
    return ::fstatvfs(backing_fd, st) == 0 ? 0 : error_code();
}

// Each close of a descriptor, before close returns.
int fs_flush(const char*, fuse_file_info* fi) {
    {
        std::lock_guard lock(written_lock);
        if (written_handles.erase(fi->fh) == 0) {
            return 0;
        }
    }
    const int fd = static_cast<int>(fi->fh);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size == 0) {
        return 0;
    }
    if (faults.at_close == CloseFault::truncate) {
        return ::ftruncate(fd, status.st_size / 2) == 0 ? 0 : error_code();
    }
    char first = 0;
    if (::pread(fd, &first, 1, 0) != 1) {
        return error_code();
    }
    first ^= 0x01;
    return ::pwrite(fd, &first, 1, 0) == 1 ? 0 : error_code();
}

int fs_release(const char*, fuse_file_info* fi) {
    {
        std::lock_guard lock(written_lock);
        written_handles.erase(fi->fh);
    }
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fs_fsync(const char*, int data_only, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    return (data_only != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : error_code();
}

bool is_acl_name(const char* name) {
    return std::string_view(name).starts_with("system.posix_acl_");
}

std::optional<int> refused_attribute(const char* name) {
    if (faults.no_xattr || (faults.no_acl && name != nullptr && is_acl_name(name))) {
        return -EOPNOTSUPP;
    }
    return std::nullopt;
}

int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    if (auto refused = refused_attribute(name)) {
        return *refused;
    }
    At at(path);
    return ::lsetxattr(at.proc_path().c_str(), name, value, size, flags) == 0 ? 0 : error_code();
}

int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
    if (auto refused = refused_attribute(name)) {
        return *refused;
    }
    At at(path);
    const ssize_t length = ::lgetxattr(at.proc_path().c_str(), name, value, size);
    return length < 0 ? error_code() : static_cast<int>(length);
}

int fs_listxattr(const char* path, char* list, size_t size) {
    if (auto refused = refused_attribute(nullptr)) {
        return *refused;
    }
    At at(path);
    std::vector<char> names(64 * 1024);
    const ssize_t length = ::llistxattr(at.proc_path().c_str(), names.data(), names.size());
    if (length < 0) {
        return error_code();
    }
    // Without ACLs their names are not there either.
    std::string kept;
    for (ssize_t at_name = 0; at_name < length;) {
        const char* name = names.data() + at_name;
        at_name += static_cast<ssize_t>(std::strlen(name)) + 1;
        if (!(faults.no_acl && is_acl_name(name))) {
            kept.append(name).push_back('\0');
        }
    }
    if (size == 0) {
        return static_cast<int>(kept.size());
    }
    if (kept.size() > size) {
        return -ERANGE;
    }
    std::memcpy(list, kept.data(), kept.size());
    return static_cast<int>(kept.size());
}

int fs_removexattr(const char* path, const char* name) {
    if (auto refused = refused_attribute(name)) {
        return *refused;
    }
    At at(path);
    return ::lremovexattr(at.proc_path().c_str(), name) == 0 ? 0 : error_code();
}

// Folders are read when listed and not held open between calls, so a deep tree costs the
// file system no descriptor per level.
int fs_opendir(const char* path, fuse_file_info*) {
    At at(path);
    struct stat st {};
    if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return error_code();
    }
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    At at(path);
    const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return error_code();
    }
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        const int code = error_code();
        ::close(fd);
        return code;
    }
    while (const dirent* entry = ::readdir(folder)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    ::closedir(folder);
    return 0;
}

int fs_fsyncdir(const char* path, int data_only, fuse_file_info*) {
    At at(path);
    const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return error_code();
    }
    const int result = (data_only != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : error_code();
    ::close(fd);
    return result;
}

int fs_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return ::fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : error_code();
}

off_t fs_lseek(const char*, off_t offset, int whence, fuse_file_info* fi) {
    const off_t result = ::lseek(static_cast<int>(fi->fh), offset, whence);
    return result < 0 ? error_code() : result;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.setxattr = fs_setxattr;
    ops.getxattr = fs_getxattr;
    ops.listxattr = fs_listxattr;
    ops.removexattr = fs_removexattr;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.fsyncdir = fs_fsyncdir;
    ops.fallocate = fs_fallocate;
    ops.lseek = fs_lseek;
    return ops;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A fault option taken from argv; false when argument is not one.
bool take_fault_option(std::string_view argument) {
    if (argument.starts_with("--corrupt-offset=")) {
        uint64_t offset = 0;
        if (!parse_number(argument.substr(17), offset)) {
            std::cerr << "vt_test_fuse: not an offset: " << argument << '\n';
            std::exit(2);
        }
        faults.corrupt_offset = offset;
    } else if (argument.starts_with("--slow-rename-ms=")) {
        if (!parse_number(argument.substr(17), faults.slow_rename_ms)) {
            std::cerr << "vt_test_fuse: not a number of milliseconds: " << argument << '\n';
            std::exit(2);
        }
    } else if (argument == "--change-at-close") {
        faults.at_close = CloseFault::change_byte;
    } else if (argument == "--truncate-at-close") {
        faults.at_close = CloseFault::truncate;
    } else if (argument == "--no-noreplace") {
        faults.no_noreplace = true;
    } else if (argument == "--no-chmod") {
        faults.chmod = ChmodFault::like_exfat;
    } else if (argument == "--no-chmod=enosys") {
        faults.chmod = ChmodFault::enosys;
    } else if (argument == "--no-chmod=eperm") {
        faults.chmod = ChmodFault::eperm;
    } else if (argument == "--no-acl") {
        faults.no_acl = true;
    } else if (argument == "--no-xattr") {
        faults.no_xattr = true;
    } else if (argument == "--no-links") {
        faults.no_links = true;
    } else if (argument == "--case-insensitive") {
        faults.case_insensitive = true;
    } else if (argument.starts_with("--")) {
        std::cerr << "vt_test_fuse: unknown option " << argument << '\n';
        std::exit(2);
    } else {
        return false;
    }
    return true;
}

// A test may run under a low limit of open files (a deep tree's test): the file system
// holds one descriptor per file open through it and should not be the first to run out.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t most = limit.rlim_max;
    if (::geteuid() == 0) {
        std::ifstream("/proc/sys/fs/nr_open") >> most;
    }
    limit.rlim_cur = std::max(most, limit.rlim_max);
    limit.rlim_max = limit.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<char*> fuse_arguments{argv[0]};
    const char* backing = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (backing == nullptr && take_fault_option(argv[i])) {
            continue;
        }
        if (backing == nullptr && argv[i][0] != '-') {
            backing = argv[i];
            continue;
        }
        fuse_arguments.push_back(argv[i]);
    }
    if (backing == nullptr) {
        std::cerr << "usage: vt_test_fuse [fault options] BACKING MOUNT_POINT [fuse options]\n";
        return 2;
    }
    backing_fd = ::open(backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_fd < 0) {
        std::cerr << "vt_test_fuse: cannot open " << backing << ": " << std::strerror(errno)
                  << '\n';
        return 1;
    }
    mounting_uid = ::getuid();
    mounting_gid = ::getgid();
    ::umask(0);  // the kernel has applied the caller's
    raise_open_file_limit();
    const fuse_operations ops = operations();
    return fuse_main(static_cast<int>(fuse_arguments.size()), fuse_arguments.data(), &ops, nullptr);
}

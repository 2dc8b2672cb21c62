#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/file_system.h"
#include "transfer/error.h"

namespace vt::transfer {

// A time as the system reports it; normalised only when a fingerprint is built.
struct RawTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

// Which item it is: the same device and inode are the same file or folder.
struct ItemIdentity {
    int64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const ItemIdentity&) const = default;
};

struct FileStatus {
    int64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;  // type and permission bits
    uint64_t size = 0;
    uint64_t allocated = 0;  // bytes of storage the file takes: fewer than its size when sparse
    uint32_t owner = 0;      // user and group ids
    uint32_t group = 0;
    RawTime modified;
    RawTime changed;                 // the last change of the item itself (ctime)
    std::optional<RawTime> created;  // birth time, when the file system reports one

    bool is_folder() const;
    bool is_regular() const;
    bool is_symlink() const;
    ItemIdentity identity() const { return {device, inode}; }
};

// Everything the transfer engine asks of the system goes through this seam, so that
// tests can record the calls, fail any of them, or stop the process at any of them.
// Paths are byte strings; a path holding a NUL fails with the invalid-input error.
// The file calls of an atomic write (open, close, write, sync, rename_replacing,
// remove_file, process_id) come from the platform's FileSystem, which the stores and the
// captures write through.
class Env : public FileSystem {
  public:
    // A close-on-exec duplicate numbered 3 or higher.
    virtual Result<int> duplicate(int fd) = 0;
    virtual Result<FileStatus> status(const std::string& path, bool follow_links) = 0;
    virtual Result<FileStatus> status_of(int fd) = 0;
    virtual Result<std::string> real_path(const std::string& path) = 0;
    virtual Result<size_t> read(int fd, std::span<std::byte> buffer) = 0;
    // Moves up to `max_bytes` from `from_fd`'s offset to `to_fd`'s offset inside the
    // system, advancing both; 0 at the end of the source. An environment that cannot
    // answers unsupported before anything moved (this default), and the caller then
    // reads and writes instead.
    virtual Result<size_t> copy_range(int from_fd, int to_fd, size_t max_bytes);
    // Reads at `offset`, leaving the descriptor's own offset where it is; unsupported by
    // default, like copy_range, which is the only caller's reason to ask for it.
    virtual Result<size_t> read_at(int fd, uint64_t offset, std::span<std::byte> buffer);
    // lseek: with SEEK_DATA and SEEK_HOLE it tells where a sparse file's data lies (ENXIO:
    // no data from `offset` on). Unsupported by default; callers then treat every byte as
    // data.
    virtual Result<uint64_t> seek(int fd, int64_t offset, int whence);
    // Sets a file's length, so that a copy can end in a hole. Unsupported by default.
    virtual Status resize(int fd, uint64_t length);
    virtual Status set_mode(int fd, uint32_t mode) = 0;
    virtual Status set_mode_of_path(const std::string& path, uint32_t mode) = 0;
    virtual Status make_folder(const std::string& path, mode_t mode) = 0;
    // Fails with EEXIST instead of replacing an existing item. Each name is taken inside its
    // open folder (a single component), or as a path where the folder is AT_FDCWD.
    virtual Status rename_no_replace_at(int from_folder, const std::string& from, int to_folder,
                                        const std::string& to) = 0;
    Status rename_no_replace(const std::string& from, const std::string& to);
    // The system's plain rename, which replaces an empty folder (and refuses a folder that is
    // not empty, or a file, for a folder): only ever called over a claim the engine made.
    virtual Status rename_over_at(int from_folder, const std::string& from, int to_folder,
                                  const std::string& to) = 0;
    // A second name for an item (a hard link); fails with EEXIST when the name is taken.
    // Names as for rename_no_replace_at.
    virtual Status hard_link_at(int from_folder, const std::string& existing, int to_folder,
                                const std::string& new_name) = 0;
    Status hard_link(const std::string& existing, const std::string& new_name);
    virtual Status remove_folder(const std::string& path) = 0;
    // Every name except "." and "..", in the order the system gives them.
    virtual Result<std::vector<std::string>> list_folder(const std::string& path) = 0;
    // The same names, each with whether the listing itself tells it is a regular file; where
    // it cannot tell (by default, here), every name is untold and needs a status of its own.
    struct ListedName {
        std::string name;
        bool regular_file = false;
    };
    virtual Result<std::vector<ListedName>> list_folder_telling_files(const std::string& path);

    // Calls on one name inside an open folder. The name is a single component (a "/" or a
    // NUL in it fails with the invalid-input error), so nothing above the folder is resolved
    // again; open_at adds nothing to `flags`, and O_NOFOLLOW there refuses a final link.
    virtual Result<int> open_at(int folder, const std::string& name, int flags,
                                mode_t mode = 0) = 0;
    virtual Status make_folder_at(int folder, const std::string& name, mode_t mode) = 0;
    // fchmodat: a final link is followed, as the system does for every mode change by name,
    // so callers name only an item they found not to be a link, in a folder no one else can
    // change.
    virtual Status set_mode_at(int folder, const std::string& name, uint32_t mode) = 0;
    // Never follows a final link.
    virtual Result<FileStatus> status_at(int folder, const std::string& name) = 0;
    virtual Status remove_at(int folder, const std::string& name, bool is_folder) = 0;
    // The names of an open folder, read through a duplicate so the descriptor stays usable.
    virtual Result<std::vector<std::string>> list_open_folder(int folder) = 0;

    // The access-control list calls on an open item (through libacl by default), so that tests
    // can fail them as any other: whether it holds the extended attribute `name` at all
    // (fgetxattr), its access or default list (an acl_t the caller frees with acl_free), and
    // setting one.
    virtual Result<bool> holds_attribute(int fd, const std::string& name);
    virtual Result<void*> access_list(int fd, bool default_list);
    virtual Status set_access_list(int fd, bool default_list, void* list);

    // How many more descriptors this process may open now: the soft open-file limit less
    // those already open; none when the system does not say.
    virtual std::optional<uint64_t> descriptors_available();

    virtual uint64_t wall_clock_ms() = 0;
    virtual uint32_t random_below(uint32_t bound) = 0;
    // One line on standard error; the line break is added here.
    virtual void report(const std::string& line) = 0;
    // What the user must see (an item left hidden): kept for the application to show, after
    // its line went to standard error.
    virtual void tell_user(const std::string& text);
};

// Closes its descriptor when destroyed.
class ScopedFd {
  public:
    ScopedFd(Env& env, int fd) : env_(&env), fd_(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : env_(other.env_), fd_(other.fd_) { other.fd_ = -1; }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            close();
            env_ = other.env_;
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~ScopedFd() { close(); }

    int get() const { return fd_; }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(fd_, -1); }
    void close() {
        if (fd_ >= 0) {
            (void)env_->close(fd_);
        }
        fd_ = -1;
    }

  private:
    Env* env_;
    int fd_;
};

// The real system.
Env& system_env();

}  // namespace vt::transfer

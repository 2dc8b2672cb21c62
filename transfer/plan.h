#pragma once

#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "transfer/env.h"
#include "transfer/error.h"

namespace vt::transfer {

// An open read-only descriptor that pins an item, with the identity read through it.
class RetainedHandle {
  public:
    RetainedHandle(Env& env, int fd, int64_t device, uint64_t inode)
        : env_(&env), fd_(fd), device_(device), inode_(inode) {}
    RetainedHandle(RetainedHandle&& other) noexcept;
    RetainedHandle& operator=(RetainedHandle&& other) noexcept;
    RetainedHandle(const RetainedHandle&) = delete;
    RetainedHandle& operator=(const RetainedHandle&) = delete;
    ~RetainedHandle();

    int fd() const { return fd_; }
    int64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

  private:
    Env* env_;
    int fd_;
    int64_t device_;
    uint64_t inode_;
};

struct PlannedSource {
    std::string source;  // canonical requested path
    std::string target;  // canonical destination joined with the file name
    RetainedHandle handle;
    bool is_folder;
    // The destination folder, held open from planning to the end of the run (one for all
    // items of a plan).
    std::shared_ptr<const RetainedHandle> destination;
};

// Succeeds while the destination's path still leads to the folder that was planned; a
// destination replaced meanwhile (by a link, say) fails the item, before anything is put
// into the folder the path now leads to.
Status verify_destination(Env& env, const PlannedSource& item);

// Where an item is placed: its name inside the held destination folder, or its target path
// beside AT_FDCWD for a plan that holds no destination.
struct TargetPlace {
    int folder;
    std::string name;
};
TargetPlace target_place(const PlannedSource& item);

// Every read-only open of a source or a moved item: a named pipe must not wait for a writer.
inline constexpr int kReadOnlyItemFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Validates the selection against the destination and pins every source; the text of the
// first refusal otherwise, with nothing changed on disk.
Result<std::vector<PlannedSource>> plan_transfer(Env& env, const std::vector<std::string>& paths,
                                                 const std::string& destination);

// Succeeds when the path, opened now, leads to the item with that identity.
Status verify_identity(Env& env, int64_t device, uint64_t inode, const std::string& path);

Error source_changed_error(const std::string& path, const std::string& reason);
Error source_changed_error(const std::string& path, const Error& reason);

}  // namespace vt::transfer

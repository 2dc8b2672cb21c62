#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/tree_removal.h"

namespace vt::transfer {

// Whether `name` is `prefix` and six letters or digits, as UniqueFolder names its folders.
bool is_unique_folder_name(std::string_view name, std::string_view prefix);

// A new folder named by a prefix and six random letters or digits, removed with its
// contents when its owner is destroyed unless released first.
class UniqueFolder {
  public:
    static constexpr int kMaxAttempts = 65536;

    // before_make, when given, runs with each drawn path before that folder is made; its
    // failure ends the attempt. With `parent_fd`, an open descriptor of `parent` that outlives
    // the folder, the folder is made, held open and removed inside that descriptor, whatever
    // the parent's path leads to meanwhile: its contents are removed through its own
    // descriptor, and its name only while that name still leads to it. `mode` is the new
    // folder's (the file-creation mask applies).
    static Result<UniqueFolder> create(
        Env& env, const std::string& parent, const std::string& prefix,
        const std::function<Status(const std::string&)>& before_make = {}, int parent_fd = -1,
        mode_t mode = 0777);

    UniqueFolder(UniqueFolder&& other) noexcept;
    UniqueFolder& operator=(UniqueFolder&& other) noexcept;
    UniqueFolder(const UniqueFolder&) = delete;
    UniqueFolder& operator=(const UniqueFolder&) = delete;
    ~UniqueFolder();

    const std::string& path() const { return path_; }
    // The folder's own descriptor and its parent's, when made inside a parent descriptor;
    // -1 otherwise.
    int fd() const { return fd_; }
    int parent_fd() const { return parent_fd_; }
    const std::string& name() const { return name_; }
    // The folder's identity as made, when it is held open.
    const std::optional<ItemIdentity>& identity() const { return identity_; }
    // Keeps the folder on disk from now on.
    void release() { owned_ = false; }
    // Removes the folder, which must be empty by now, and keeps it from being removed again.
    Status remove_empty();
    // Removes the folder with its contents now, unless it was released.
    void discard();

  private:
    UniqueFolder(Env& env, std::string path, std::string name, int parent_fd, int fd,
                 std::optional<ItemIdentity> identity)
        : env_(&env),
          path_(std::move(path)),
          name_(std::move(name)),
          parent_fd_(parent_fd),
          fd_(fd),
          identity_(identity) {}
    void remove_owned();
    void close_fd();

    Env* env_;
    std::string path_;
    std::string name_;
    int parent_fd_ = -1;
    int fd_ = -1;
    std::optional<ItemIdentity> identity_;
    bool owned_ = true;
};

}  // namespace vt::transfer

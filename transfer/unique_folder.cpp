/*
 * Makes a folder with a fresh random name, the prefix followed by six letters drawn from 62,
 * redrawing when the name already exists. Given a parent descriptor, the folder is made relative
 * to it and opened, and its identity is kept. Otherwise only the path is kept. The object owns the
 * folder until discard, remove_empty or destruction removes it. Moves hand over both ownership and
 * the descriptor.
 */
#include "transfer/unique_folder.h"

#include <fcntl.h>

#include <utility>

#include "transfer/paths.h"

namespace vt::transfer {

namespace {

constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// With 62 letters this gives 62^6 possible names.
constexpr size_t kDrawnLetters = 6;

}  // namespace

bool is_unique_folder_name(std::string_view name, std::string_view prefix) {
    // For example, with prefix "tmp-", "tmp-aB3xZ9" has 4+6 characters and matches, while
    // "tmp-aB3x" is too short.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kDrawnLetters) {
        return false;
    }
    return name.substr(prefix.size()).find_first_not_of(kNameLetters) == std::string_view::npos;
}

Result<UniqueFolder> UniqueFolder::create(
    Env& env, const std::string& parent, const std::string& prefix,
    const std::function<Status(const std::string&)>& before_make, int parent_fd, mode_t mode) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string name = prefix;
        for (size_t i = 0; i < kDrawnLetters; ++i) {
            name += kNameLetters[env.random_below(kNameLetters.size())];
        }
        std::string path = join_path(parent, name);
        // Called for every drawn path before the folder is made; its failure ends creation at
        // once.
        if (before_make) {
            if (auto ready = before_make(path); !ready) {
                return fail(std::move(ready.error()));
            }
        }
        auto made = parent_fd >= 0 ? env.make_folder_at(parent_fd, name, mode)
                                   : env.make_folder(path, mode);
        if (made) {
            if (parent_fd < 0) {
                // Path mode holds no descriptor and no identity, so later removal goes by path.
                return UniqueFolder(env, std::move(path), std::move(name), -1, -1, std::nullopt);
            }
            // O_NOFOLLOW ensures the descriptor refers to a folder, not to a link put under the
            // new name.
            auto fd = env.open_at(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            auto status = fd ? env.status_of(*fd) : Result<FileStatus>(fail(fd.error()));
            if (!status) {
                if (fd) {
                    (void)env.close(*fd);
                }
                (void)env.remove_at(parent_fd, name, true);
                Error error = status.error();
                error.text += " at path \"" + utf8_lossy(path) + "\"";
                return fail(std::move(error));
            }
            return UniqueFolder(env, std::move(path), std::move(name), parent_fd, *fd,
                                status->identity());
        }
        // A name collision just draws again, up to kMaxAttempts times.
        if (made.error().kind == ErrorKind::already_exists) {
            continue;
        }
        Error error = made.error();
        error.text += " at path \"" + utf8_lossy(path) + "\"";
        return fail(std::move(error));
    }
    return fail(ErrorKind::already_exists,
                "too many temporary files exist at path \"" + utf8_lossy(parent) + "\"");
}

// parent_fd_ is copied, not taken, because close_fd only ever closes fd_; the caller keeps the
// parent descriptor open. The source is left with no descriptor and no ownership, so its
// destructor does nothing.
UniqueFolder::UniqueFolder(UniqueFolder&& other) noexcept
    : env_(other.env_),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      parent_fd_(other.parent_fd_),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_),
      owned_(std::exchange(other.owned_, false)) {}

UniqueFolder& UniqueFolder::operator=(UniqueFolder&& other) noexcept {
    if (this != &other) {
        // The folder this object held until now is removed and closed before it takes on the
        // other's.
        remove_owned();
        close_fd();
        env_ = other.env_;
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        parent_fd_ = other.parent_fd_;
        fd_ = std::exchange(other.fd_, -1);
        identity_ = other.identity_;
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

void UniqueFolder::close_fd() {
    if (fd_ >= 0) {
        (void)env_->close(fd_);
        fd_ = -1;
    }
}

void UniqueFolder::remove_owned() {
    if (!owned_) {
        return;
    }
    // Cleared first so a later call, such as the destructor after discard, does nothing.
    owned_ = false;
    if (fd_ >= 0) {
        // Through its own descriptor: a folder swapped in under its name is not ours to empty.
        (void)remove_held_folder(*env_, parent_fd_, name_, fd_);
        close_fd();
    } else {
        remove_tree_quietly(*env_, path_);
    }
}

Status UniqueFolder::remove_empty() {
    // Ownership is given up even if the removal below fails, so a folder that still has contents
    // is never removed as a tree afterwards.
    owned_ = false;
    close_fd();
    if (parent_fd_ < 0) {
        return env_->remove_folder(path_);
    }
    // identity_ is always set when parent_fd_ is valid, since create stores it in that mode.
    if (auto same = check_still_the_folder(*env_, parent_fd_, name_, *identity_); !same) {
        return same;
    }
    return env_->remove_at(parent_fd_, name_, true);
}

void UniqueFolder::discard() {
    remove_owned();
}

UniqueFolder::~UniqueFolder() {
    remove_owned();
    close_fd();
}

}  // namespace vt::transfer

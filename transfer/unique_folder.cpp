#include "transfer/unique_folder.h"

#include <fcntl.h>

#include <utility>

#include "transfer/paths.h"

namespace vt::transfer {

Result<UniqueFolder> UniqueFolder::create(
    Env& env, const std::string& parent, const std::string& prefix,
    const std::function<Status(const std::string&)>& before_make, int parent_fd) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += kAlphabet[env.random_below(sizeof kAlphabet - 1)];
        }
        std::string path = join_path(parent, name);
        if (before_make) {
            if (auto ready = before_make(path); !ready) {
                return fail(std::move(ready.error()));
            }
        }
        auto made = parent_fd >= 0 ? env.make_folder_at(parent_fd, name, 0777)
                                   : env.make_folder(path, 0777);
        if (made) {
            if (parent_fd < 0) {
                return UniqueFolder(env, std::move(path), std::move(name), -1, -1);
            }
            auto fd = env.open_at(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!fd) {
                (void)env.remove_at(parent_fd, name, true);
                Error error = fd.error();
                error.text += " at path \"" + utf8_lossy(path) + "\"";
                return fail(std::move(error));
            }
            return UniqueFolder(env, std::move(path), std::move(name), parent_fd, *fd);
        }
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

UniqueFolder::UniqueFolder(UniqueFolder&& other) noexcept
    : env_(other.env_),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      parent_fd_(other.parent_fd_),
      fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)) {}

UniqueFolder& UniqueFolder::operator=(UniqueFolder&& other) noexcept {
    if (this != &other) {
        remove_owned();
        close_fd();
        env_ = other.env_;
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        parent_fd_ = other.parent_fd_;
        fd_ = std::exchange(other.fd_, -1);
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
    owned_ = false;
    close_fd();
    if (parent_fd_ >= 0) {
        (void)remove_tree_at(*env_, parent_fd_, name_);
    } else {
        remove_tree_quietly(*env_, path_);
    }
}

Status UniqueFolder::remove_empty() {
    owned_ = false;
    close_fd();
    return parent_fd_ >= 0 ? env_->remove_at(parent_fd_, name_, true) : env_->remove_folder(path_);
}

void UniqueFolder::discard() {
    remove_owned();
}

UniqueFolder::~UniqueFolder() {
    remove_owned();
    close_fd();
}

}  // namespace vt::transfer

#include "transfer/unique_folder.h"

#include "transfer/paths.h"

namespace vt::transfer {

Result<UniqueFolder> UniqueFolder::create(
    Env& env, const std::string& parent, const std::string& prefix,
    const std::function<Status(const std::string&)>& before_make) {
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
        auto made = env.make_folder(path, 0777);
        if (made) {
            return UniqueFolder(env, std::move(path));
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
    : env_(other.env_), path_(std::move(other.path_)), owned_(other.owned_) {
    other.owned_ = false;
}

UniqueFolder& UniqueFolder::operator=(UniqueFolder&& other) noexcept {
    if (this != &other) {
        if (owned_) {
            remove_tree_quietly(*env_, path_);
        }
        env_ = other.env_;
        path_ = std::move(other.path_);
        owned_ = other.owned_;
        other.owned_ = false;
    }
    return *this;
}

void UniqueFolder::discard() {
    if (owned_) {
        remove_tree_quietly(*env_, path_);
    }
    owned_ = false;
}

UniqueFolder::~UniqueFolder() {
    if (owned_) {
        remove_tree_quietly(*env_, path_);
    }
}

}  // namespace vt::transfer

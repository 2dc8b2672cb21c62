#pragma once

#include <functional>
#include <string>

#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/tree_removal.h"

namespace vt::transfer {

// A new folder named by a prefix and six random letters or digits, removed with its
// contents when its owner is destroyed unless released first.
class UniqueFolder {
  public:
    static constexpr int kMaxAttempts = 65536;

    // before_make, when given, runs with each drawn path before that folder is made; its
    // failure ends the attempt.
    static Result<UniqueFolder> create(
        Env& env, const std::string& parent, const std::string& prefix,
        const std::function<Status(const std::string&)>& before_make = {});

    UniqueFolder(UniqueFolder&& other) noexcept;
    UniqueFolder& operator=(UniqueFolder&& other) noexcept;
    UniqueFolder(const UniqueFolder&) = delete;
    UniqueFolder& operator=(const UniqueFolder&) = delete;
    ~UniqueFolder();

    const std::string& path() const { return path_; }
    // Keeps the folder on disk from now on.
    void release() { owned_ = false; }
    // Removes the folder with its contents now, unless it was released.
    void discard();

  private:
    UniqueFolder(Env& env, std::string path) : env_(&env), path_(std::move(path)) {}

    Env* env_;
    std::string path_;
    bool owned_ = true;
};

}  // namespace vt::transfer

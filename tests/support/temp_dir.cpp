/*
 * Makes a uniquely named folder with mkdtemp and removes its whole tree on destruction. Folders
 * are made owner-accessible first, so nested read-only folders do not stop the removal.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace vt::testing {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the folder it made.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

void remove_tree(const std::filesystem::path& path) {
    // A read-only folder left by a test would stop the removal of what it holds.
    std::error_code ignored;
    // Errors are ignored throughout: a path that is not there gives the end iterator at once.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so links are excluded to keep chmod from reaching folders
        // outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    ::chmod(path.c_str(), 0700);
    std::filesystem::remove_all(path, ignored);
}

}  // namespace vt::testing

/*
 * Builds the path one component at a time with mkdir 0700, and uses stat to check that the result
 * is a folder. lstat then decides whether to tighten the folder to 0700: only a real folder owned
 * by the effective user with group or other bits set.
 */
#include "platform/common/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/os_error.h"

namespace vt {

Status create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (component == "/" || component.empty()) {
            continue;
        }
        // A component that already exists is accepted, and its mode is left alone.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(os_error(errno));
        }
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return fail(os_error(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return fail(os_error(ENOTDIR));
    }
    // Only a real folder of ours is tightened: never through a link, never another's.
    struct stat own {};
    const bool ours =
        ::lstat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && own.st_uid == ::geteuid();
    if (ours && (own.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return fail(os_error(errno));
    }
    return {};
}

}  // namespace vt

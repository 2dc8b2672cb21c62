#include "platform/common/private_folder.h"

#include <sys/stat.h>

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
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(os_error_text(errno));
        }
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return fail(os_error_text(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return fail(os_error_text(ENOTDIR));
    }
    return {};
}

}  // namespace vt

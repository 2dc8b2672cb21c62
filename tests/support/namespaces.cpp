/*
 * Moves a forked test child into user and mount namespaces of its own, with its own user and group
 * mapped to root there, so it may mount a size-limited tmpfs that nobody else sees.
 */
#include "tests/support/namespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vt::testing {

bool enter_own_namespaces() {
    // Read before unshare, since inside the new user namespace the ids show as the overflow id
    // until the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    // The group map may be written only once setgroups is refused.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return true;
}

bool mount_small_volume(const std::filesystem::path& folder, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace vt::testing

/*
 * Answers whether paths exist with one status query each, following links: not-found becomes
 * false, any other failure stays an error, and the list check stops at its first error.
 */
#include "transfer/existence.h"

namespace vt::transfer {

Result<bool> path_exists(const std::string& path, Env& env) {
    auto status = env.status(path, /*follow_links=*/true);
    if (status) {
        return true;
    }
    // Only absence counts as false; a denied or otherwise failed query is passed on rather than
    // read as missing.
    if (status.error().kind == ErrorKind::not_found) {
        return false;
    }
    return fail(std::move(status.error()));
}

vt::Result<std::vector<bool>> check_paths_exist(const std::vector<std::string>& paths, Env& env) {
    std::vector<bool> found;
    found.reserve(paths.size());
    for (const std::string& path : paths) {
        auto exists = path_exists(path, env);
        if (!exists) {
            return vt::fail(std::move(exists.error()));
        }
        found.push_back(*exists);
    }
    return found;
}

}  // namespace vt::transfer

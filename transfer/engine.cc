/*
 * Runs the env-taking create_dir_all_durable and copy_items against system_env(), turning any
 * failure into a Status through vt::fail.
 */
#include "transfer/engine.h"

#include "transfer/copy.h"
#include "transfer/durable.h"
#include "transfer/env.h"

namespace vt::transfer {

vt::Status create_dir_all_durable(const std::string& folder) {
    auto done = create_dir_all_durable(system_env(), folder);
    // Only the error's text is handed on here.
    if (!done)
        return vt::fail(done.error().text);
    return {};
}

vt::Status copy_items(const std::vector<std::string>& paths, const std::string& destination) {
    auto done = copy_items(system_env(), paths, destination);
    if (!done)
        return vt::fail(done.error());
    return {};
}

}  // namespace vt::transfer

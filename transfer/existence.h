#pragma once

// Whether paths still lead to something on disk: one status query per path.

#include <string>
#include <vector>

#include "platform/result.h"
#include "transfer/env.h"

namespace vt::transfer {

// True when the path (or what a symbolic link there leads to) exists, false when nothing
// is there; any other failure of the query is an error with the system's text.
Result<bool> path_exists(const std::string& path, Env& env = system_env());

// One answer per path, in order; the first failure ends the check and is the answer.
vt::Result<std::vector<bool>> check_paths_exist(const std::vector<std::string>& paths,
                                                Env& env = system_env());

}  // namespace vt::transfer

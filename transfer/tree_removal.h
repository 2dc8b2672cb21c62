#pragma once

#include <string>

#include "transfer/env.h"
#include "transfer/error.h"

namespace vt::transfer {

// Removes `name` inside the open folder `folder` and, when it is a folder, everything below
// it. Only folder descriptors are used below `folder`, and a link is removed as a link, never
// followed, also one swapped in for a folder during the walk. Folders are made writable
// through their own descriptor before they are emptied. The walk goes on past a failure; the
// first failure is returned. A name that is already gone is no failure.
Status remove_tree_at(Env& env, int folder, const std::string& name);

// The same for a path: only its parent folder is opened by path.
Status remove_tree(Env& env, const std::string& path);

// remove_tree with its failures ignored.
void remove_tree_quietly(Env& env, const std::string& path);

}  // namespace vt::transfer

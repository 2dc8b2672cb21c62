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

// Removes a folder held open as `fd` under `name` in `folder`: its contents through `fd`,
// wherever it is now, then the name, but only while the name still leads to that folder (by
// identity). A name that leads to another item by then is left as it is, with an error; a
// name that is gone is no failure.
Status remove_held_folder(Env& env, int folder, const std::string& name, int fd);

// Succeeds while `name` in `folder` is the folder with that identity (a link is not
// followed); fails with the system's error (not found when the name is gone), or with
// kNameTakenText when another item has the name.
inline constexpr const char* kNameTakenText = "another item has taken its name";
Status check_still_the_folder(Env& env, int folder, const std::string& name,
                              const ItemIdentity& identity);

// The same for a path: only its parent folder is opened by path.
Status remove_tree(Env& env, const std::string& path);

// remove_tree with its failures ignored.
void remove_tree_quietly(Env& env, const std::string& path);

}  // namespace vt::transfer

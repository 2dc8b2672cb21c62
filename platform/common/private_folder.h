#pragma once

#include <filesystem>

#include "platform/result.h"

namespace vt {

// Creates the folder and any missing parents with mode 0700. When the folder itself
// already existed and belongs to this user, it is made private too (0700), since it
// holds what names the user's files; parents that existed, and folders of others, are
// left as they are. Fails with the system's error text.
Status create_private_folders(const std::filesystem::path& folder);

}  // namespace vt

#pragma once

#include <filesystem>

#include "platform/result.h"

namespace vt {

// Creates the folder and any missing parents with mode 0700 (folders that already exist
// are left as they are). Fails with the system's error text.
Status create_private_folders(const std::filesystem::path& folder);

}  // namespace vt

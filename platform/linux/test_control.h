#pragma once

#include <filesystem>

#include "platform/result.h"

namespace vt::linux_backend {

// Opens the tests' control FIFO for reading without blocking. The path is checked before
// anything is opened: only a FIFO itself (no symbolic link), of this user, that nobody
// else may write to. Read-write, so the FIFO never reports end-of-file between two
// writers; never becomes the controlling terminal. The descriptor, or why not.
Result<int> open_test_control_fifo(const std::filesystem::path& path);

}  // namespace vt::linux_backend

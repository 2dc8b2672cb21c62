#pragma once

#include <filesystem>
#include <string>

namespace vt {

// Replaces this process by `program`, given this process's own arguments. The program is
// named by its path: after an update swapped the installation folder, the path names the
// new program while "/proc/self/exe" still names the replaced one. Returns only when the
// exec failed, with the reason.
std::string relaunch_program(const std::filesystem::path& program);

}  // namespace vt

#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vt {

// Replaces this process by `program`, given this process's own arguments. The program is
// named by its path: after an update swapped the installation folder, the path names the
// new program while "/proc/self/exe" still names the replaced one. Returns only when the
// exec failed, with the reason.
std::string relaunch_program(const std::filesystem::path& program);

// This process's arguments after the program name.
std::vector<std::string> own_arguments();

// What the watch of a newly installed version needs: the installation folder, the folder
// that holds the version it replaced, and the program to start again.
struct NewVersionWatch {
    std::filesystem::path folder;
    std::filesystem::path previous;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds patience = std::chrono::minutes(2);
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};

// Starts a small process of its own that watches this one, which is about to become the
// new version: when the new version has started it removes `previous` and the watch ends;
// when this process ends first, the watch swaps `previous` back into `folder` and starts
// `program` (the old version) with the arguments. It gives up after `patience`.
Status watch_new_version(const NewVersionWatch& watch);

}  // namespace vt

#pragma once

#include <filesystem>
#include <string>

namespace vt::testing {

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of an entry (a link's own, not its target's); 0 and a test failure
// when there is no such entry.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace vt::testing

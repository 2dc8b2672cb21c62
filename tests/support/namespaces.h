#pragma once

#include <cstddef>
#include <filesystem>

namespace vt::testing {

// For a forked child: moves it into user and mount namespaces of its own, where it is root
// and may mount file systems that nobody else sees. False where such namespaces are not
// allowed here.
bool enter_own_namespaces();

// In such a child: a tmpfs of `bytes` mounted at `folder`; false when it cannot be.
bool mount_small_volume(const std::filesystem::path& folder, std::size_t bytes);

}  // namespace vt::testing

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The bytes of an application icon file the configuration names ("icons/32x32.png"),
// embedded in the program at build time as the page is, so that a build run from its build
// folder has them too; none for a file that is not embedded.
std::optional<std::string_view> embedded_icon_file(std::string_view name);

// The embedded PNG files among `icon_files`, in their order: the window icon at its sizes.
std::vector<std::string_view> embedded_png_icons(const std::vector<std::string>& icon_files);

}  // namespace vt

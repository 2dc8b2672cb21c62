#pragma once

#include <string_view>

namespace vt {

// The built-in tray icon (PNG bytes).
std::string_view tray_icon_png();

}  // namespace vt

#pragma once

#include <string_view>

namespace vt {

// The built-in drag image (PNG bytes).
std::string_view drag_image_png();

}  // namespace vt

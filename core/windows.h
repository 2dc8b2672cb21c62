#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt {

class App;

inline constexpr const char* kSettingsLabel = "settings";
inline constexpr const char* kFirstShelfLabel = "shelf-0";

// A window is a shelf when its label is longer than five bytes and begins "shelf-".
inline bool is_shelf_label(std::string_view label) {
    return label.size() > 5 && label.starts_with("shelf-");
}

// The shelf windows, in the window registry's order.
std::vector<std::string> collect_shelf_windows(App& app);

}  // namespace vt

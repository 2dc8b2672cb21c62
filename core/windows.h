#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt {

class App;

inline constexpr const char* kSettingsLabel = "settings";
inline constexpr const char* kShelfLabelPrefix = "shelf-";
inline constexpr const char* kFirstShelfLabel = "shelf-0";

// The one rule for which windows are shelves: their labels begin "shelf-".
inline bool is_shelf_label(std::string_view label) {
    return label.starts_with(kShelfLabelPrefix);
}

// The shelf windows, in the window registry's order.
std::vector<std::string> collect_shelf_windows(App& app);

}  // namespace vt

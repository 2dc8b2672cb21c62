/*
 * Returns the embedded bytes of the configured .png names, in configured order, skipping names
 * with nothing embedded.
 */
#include "config/app_icons.h"

namespace vt {

std::vector<std::string_view> embedded_png_icons(const std::vector<std::string>& icon_files) {
    std::vector<std::string_view> icons;
    for (const std::string& name : icon_files) {
        if (name.ends_with(".png")) {
            if (auto file = embedded_icon_file(name)) {
                icons.push_back(*file);
            }
        }
    }
    return icons;
}

}  // namespace vt

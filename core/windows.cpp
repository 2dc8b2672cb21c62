/*
 * Filters the window registry's labels down to shelf labels, keeping the registry's order and
 * moving each kept string out of the returned list.
 */
#include "core/windows.h"

#include "platform/app.h"

namespace vt {

std::vector<std::string> collect_shelf_windows(App& app) {
    std::vector<std::string> shelves;
    for (std::string& label : app.windows().window_labels()) {
        if (is_shelf_label(label)) {
            shelves.push_back(std::move(label));
        }
    }
    return shelves;
}

}  // namespace vt

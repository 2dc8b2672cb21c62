#include "shelves/shelf_windows.h"

#include "core/app_state.h"
#include "platform/app.h"

namespace vt {

std::optional<std::string> show_shelf_at_cursor(App&) { return std::nullopt; }

void on_second_instance(App& app, std::vector<std::string>, std::string) {
    // A launch handed over before start-up registered the state is dropped.
    if (!find_app_state(app)) {
        return;
    }
    show_shelf_at_cursor(app);
}

}  // namespace vt

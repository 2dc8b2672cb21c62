// The commands the pages may call. Each row names its handler, which decodes its own
// arguments with CommandArgs in the documented order.
#include "core/app_state.h"
#include "core/router.h"
#include "lifecycle/acknowledgements.h"
#include "platform/app.h"

namespace vt {
namespace {

Result<Json> drag_icon_path(App& app, const Json&) {
    auto state = find_app_state(app);
    if (!state) {
        return Json(nullptr);
    }
    auto path = state->drag_icon_file.lock();
    if (!path) {
        return Json(nullptr);
    }
    return Json((*path)->string());
}

}  // namespace

std::span<const CommandEntry> command_table() {
    static const CommandEntry table[] = {
        {"drag_icon_path", CommandRuns::main, drag_icon_path},
        {"settings_ready", CommandRuns::main, settings_ready_command},
        {"shelf_ready", CommandRuns::main, shelf_ready_command},
        {"finish_shelf_flush", CommandRuns::main, finish_shelf_flush_command},
        {"cancel_lifecycle", CommandRuns::main, cancel_lifecycle_command},
        {"finish_settings", CommandRuns::main, finish_settings_command},
    };
    return table;
}

}  // namespace vt

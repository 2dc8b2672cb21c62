// The commands the pages may call. Each row names its handler, which decodes its own
// arguments with CommandArgs in the documented order.
#include "core/app_state.h"
#include "core/router.h"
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
    };
    return table;
}

}  // namespace vt

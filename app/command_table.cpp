// The commands the pages may call. Each row names its handler, which decodes its own
// arguments with CommandArgs in the documented order.
#include "app/router.h"
#include "app/transfer_commands.h"
#include "core/app_state.h"
#include "lifecycle/acknowledgements.h"
#include "platform/app.h"
#include "platform/common/utf8.h"
#include "shelves/clipboard_image.h"
#include "shelves/file_icons.h"
#include "shelves/screenshot.h"
#include "shelves/shelf_commands.h"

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
    return Json(utf8_lossy((*path)->string()));
}

}  // namespace

std::span<const CommandEntry> command_table() {
    static const CommandEntry table[] = {
        {"new_shelf", CommandRuns::main, new_shelf_command},
        {"summon_shelf", CommandRuns::main, summon_shelf_command},
        {"shelf_at_cursor", CommandRuns::main, shelf_at_cursor_command},
        {"apply_always_on_top", CommandRuns::main, apply_always_on_top_command},
        {"save_shelf_state", CommandRuns::main, save_shelf_state_command},
        {"set_hotkey", CommandRuns::main, set_hotkey_command},
        {"open_settings", CommandRuns::main, open_settings_command},
        {"apply_all_workspaces", CommandRuns::main, apply_all_workspaces_command},
        {"forget_shelf", CommandRuns::main, forget_shelf_command},
        {"forget_all_shelves", CommandRuns::main, forget_all_shelves_command},
        {"stash_text", CommandRuns::main, stash_text_command},
        {"stash_clipboard_image", CommandRuns::main, stash_clipboard_image_command},
        {"drag_icon_path", CommandRuns::main, drag_icon_path},
        {"capture_screenshot", CommandRuns::task, capture_screenshot_command},
        {"file_icon", CommandRuns::task, file_icon_command},
        {"paths_exist", CommandRuns::task, paths_exist_command},
        {"copy_to", CommandRuns::task, copy_to_command},
        {"move_to", CommandRuns::task, move_to_command},
        {"compress_items", CommandRuns::task, compress_items_command},
        {"settings_ready", CommandRuns::main, settings_ready_command},
        {"shelf_ready", CommandRuns::main, shelf_ready_command},
        {"finish_shelf_flush", CommandRuns::main, finish_shelf_flush_command},
        {"cancel_lifecycle", CommandRuns::main, cancel_lifecycle_command},
        {"finish_settings", CommandRuns::main, finish_settings_command},
    };
    return table;
}

}  // namespace vt

// The commands the pages may call. Each row names its handler, which decodes its own
// arguments with CommandArgs in the documented order: a main command's work, or a
// blocking command's start (whose job the router hands to the blocking pool).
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

CommandEntry main_command(std::string_view name, CommandWork work) {
    return {name, CommandRuns::main, std::move(work), {}, {}};
}

CommandEntry main_command_answering_later(std::string_view name, AnsweringWork work) {
    return {name, CommandRuns::main, {}, {}, std::move(work)};
}

CommandEntry blocking_command(std::string_view name, BlockingStart start) {
    return {name, CommandRuns::blocking, {}, std::move(start), {}};
}

// A blocking command with nothing to take on the main thread: its whole work, argument
// decoding included, runs as the job.
CommandEntry whole_job_command(std::string_view name, CommandWork work) {
    return blocking_command(name, [work](App& app, const Json& args) -> Result<BlockingJob> {
        return BlockingJob([work, &app, args] { return work(app, args); });
    });
}

}  // namespace

std::span<const CommandEntry> command_table() {
    static const CommandEntry table[] = {
        main_command("new_shelf", new_shelf_command),
        main_command("summon_shelf", summon_shelf_command),
        main_command("shelf_at_cursor", shelf_at_cursor_command),
        main_command("apply_always_on_top", apply_always_on_top_command),
        main_command("save_shelf_state", save_shelf_state_command),
        main_command("set_hotkey", set_hotkey_command),
        main_command("open_settings", open_settings_command),
        main_command("apply_all_workspaces", apply_all_workspaces_command),
        main_command("forget_shelf", forget_shelf_command),
        main_command("forget_all_shelves", forget_all_shelves_command),
        main_command("stash_text", stash_text_command),
        main_command_answering_later("stash_clipboard_image", stash_clipboard_image_command),
        main_command("drag_icon_path", drag_icon_path),
        whole_job_command("capture_screenshot", capture_screenshot_command),
        whole_job_command("file_icon", file_icon_command),
        whole_job_command("paths_exist", paths_exist_command),
        blocking_command("copy_to", start_copy_to),
        blocking_command("move_to", start_move_to),
        whole_job_command("compress_items", compress_items_command),
        main_command("settings_ready", settings_ready_command),
        main_command("shelf_ready", shelf_ready_command),
        main_command("finish_shelf_flush", finish_shelf_flush_command),
        main_command("cancel_lifecycle", cancel_lifecycle_command),
        main_command("finish_settings", finish_settings_command),
    };
    return table;
}

}  // namespace vt

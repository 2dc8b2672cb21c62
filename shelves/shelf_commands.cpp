#include "shelves/shelf_commands.h"

#include "core/command_args.h"
#include "shelves/hotkey.h"
#include "shelves/shelf_persistence.h"
#include "shelves/shelf_windows.h"
#include "shelves/window_appearance.h"

namespace vt {
namespace {

Result<Json> null_or_error(Status status) {
    if (!status) {
        return fail(std::move(status.error()));
    }
    return Json(nullptr);
}

}  // namespace

Result<Json> summon_shelf_command(App& app, const Json&) {
    show_shelf_at_cursor(app);
    return Json(nullptr);
}

Result<Json> shelf_at_cursor_command(App& app, const Json&) {
    auto found = shelf_at_cursor(app);
    if (!found) {
        return fail(std::move(found.error()));
    }
    return *found ? Json(**found) : Json(nullptr);
}

Result<Json> apply_always_on_top_command(App& app, const Json& args) {
    auto value = CommandArgs("apply_always_on_top", args).boolean("value");
    if (!value) {
        return fail(std::move(value.error()));
    }
    apply_always_on_top(app, *value);
    return Json(nullptr);
}

Result<Json> save_shelf_state_command(App& app, const Json& args) {
    CommandArgs decoded("save_shelf_state", args);
    auto label = decoded.string("label");
    if (!label) {
        return fail(std::move(label.error()));
    }
    auto items = decoded.any("items");
    if (!items) {
        return fail(std::move(items.error()));
    }
    return null_or_error(save_shelf_state(app, *label, std::move(*items)));
}

Result<Json> set_hotkey_command(App& app, const Json& args) {
    auto accelerator = CommandArgs("set_hotkey", args).string("accelerator");
    if (!accelerator) {
        return fail(std::move(accelerator.error()));
    }
    return null_or_error(set_hotkey(app, *accelerator));
}

}  // namespace vt

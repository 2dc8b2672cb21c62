#include "shelves/hotkey.h"

#include <optional>

#include "core/app_state.h"
#include "core/settings.h"
#include "platform/app.h"
#include "shelves/shelf_windows.h"

namespace vt {
namespace {

Result<std::optional<std::string>> read_current_hotkey(AppState* state) {
    if (!state) {
        return fail(ErrorKind::other, kHotkeyStateUnavailable);
    }
    auto current = state->current_hotkey.lock();
    if (!current) {
        return fail(ErrorKind::other, kHotkeyStateUnavailable);
    }
    return **current;
}

// The shortcut service does its work on the main thread; callers here are normally on
// it already, so the work runs directly instead of waiting on the loop.
Status on_main_thread(App& app, std::function<Status()> work) {
    WindowLayer& windows = app.windows();
    if (windows.is_main_thread()) {
        return work();
    }
    Status outcome =
        fail(ErrorKind::interrupted, "the main thread did not run the shortcut change");
    if (auto handed = windows.run_on_main_thread([&] { outcome = work(); }); !handed) {
        return handed;
    }
    return outcome;
}

Status register_parsed(App& app, const Accelerator& accelerator) {
    return on_main_thread(app, [&app, accelerator] {
        return app.shortcuts().register_shortcut(
            accelerator, [&app](ShortcutState state) { on_hotkey_event(app, state); });
    });
}

Status unregister_text(App& app, const std::string& text) {
    auto parsed = app.shortcuts().parse(text);
    if (!parsed) {
        return fail(std::move(parsed.error()));
    }
    return on_main_thread(app, [&app, accelerator = *parsed] {
        return app.shortcuts().unregister_shortcut(accelerator);
    });
}

// Opens "settings.json", sets `hotkey` and saves at once; the store's message on failure.
Status write_hotkey_setting(App& app, const std::string& accelerator) {
    auto store = app.stores().open(kSettingsStore);
    if (!store) {
        return fail(std::move(store.error()));
    }
    store_hotkey_setting(**store, Json(accelerator));
    return (*store)->save();
}

}  // namespace

Status replace_global_shortcut(App& app, const std::string& accelerator) {
    auto state = find_app_state(app);
    auto previous = read_current_hotkey(state.get());
    if (!previous) {
        return fail(std::move(previous.error()));
    }
    if (*previous == accelerator) {
        return {};
    }
    auto parsed = app.shortcuts().parse(accelerator);
    if (!parsed) {
        return fail(std::move(parsed.error()));
    }
    // The new one first: a press in between runs the same handler.
    if (auto registered = register_parsed(app, *parsed); !registered) {
        return registered;
    }
    if (*previous) {
        if (auto released = unregister_text(app, **previous); !released) {
            (void)on_main_thread(app, [&app, accelerator = *parsed] {
                return app.shortcuts().unregister_shortcut(accelerator);
            });
            return fail(with_context(released.error(), "could not replace the existing shortcut"));
        }
    }
    auto current = state->current_hotkey.lock();
    if (!current) {
        return fail(ErrorKind::other, kHotkeyStateUnavailable);
    }
    **current = accelerator;
    // Before the status-bar icon exists there is no menu to update: it starts with the
    // hotkey in effect then.
    (void)app.tray().set_accelerator(kShowShelfMenuItem, accelerator);
    return {};
}

Status set_hotkey(App& app, const std::string& accelerator) {
    auto state = find_app_state(app);
    auto previous = read_current_hotkey(state.get());
    if (!previous) {
        return fail(std::move(previous.error()));
    }
    if (auto replaced = replace_global_shortcut(app, accelerator); !replaced) {
        return replaced;
    }
    auto written = write_hotkey_setting(app, accelerator);
    if (written) {
        return {};
    }
    // Put the previous shortcut and setting back; these failures change nothing more.
    if (!*previous) {
        (void)unregister_text(app, accelerator);
        if (auto current = state->current_hotkey.lock()) {
            current->operator*().reset();
        }
        (void)app.tray().set_accelerator(kShowShelfMenuItem, "");
    } else {
        (void)replace_global_shortcut(app, **previous);
        (void)write_hotkey_setting(app, **previous);
    }
    return written;
}

void store_hotkey_setting(Store& settings, const Json& accelerator) {
    // Setting the member raises the store's change notification and arms its delayed save.
    settings.set(kHotkeySetting, accelerator);
}

void on_hotkey_event(App& app, ShortcutState state) {
    if (state == ShortcutState::pressed) {
        show_shelf_at_cursor(app);
    }
}

}  // namespace vt

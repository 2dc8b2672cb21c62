#include "platform/linux/platform_commands.h"

#include <fmt/format.h>
#include <memory>
#include <thread>

#include "platform/linux/gio_opener.h"

namespace vt::linux_backend {

namespace {

std::string not_supported(const std::string& command) {
    return fmt::format("{} is not supported on this platform", command);
}

// Named arguments: a missing or mistyped one fails the call with a plain message.
struct Args {
    const Json& json;
    const std::string& command;

    Result<std::string> string(const char* key) const {
        if (!json.is_object() || !json.contains(key) || !json[key].is_string()) {
            return fail(
                fmt::format("invalid args for command {}: missing string `{}`", command, key));
        }
        return json[key].get<std::string>();
    }
    Result<bool> boolean(const char* key) const {
        if (!json.is_object() || !json.contains(key) || !json[key].is_boolean()) {
            return fail(
                fmt::format("invalid args for command {}: missing boolean `{}`", command, key));
        }
        return json[key].get<bool>();
    }
    const Json* member(const char* key) const {
        if (!json.is_object() || !json.contains(key)) {
            return nullptr;
        }
        return &json[key];
    }
};

Json monitor_json(const Monitor& monitor) {
    return Json{
        {"name", monitor.name},
        {"position", {{"x", monitor.position.x}, {"y", monitor.position.y}}},
        {"size", {{"width", monitor.size.width}, {"height", monitor.size.height}}},
        {"workArea",
         {{"position", {{"x", monitor.work_area_position.x}, {"y", monitor.work_area_position.y}}},
          {"size",
           {{"width", monitor.work_area_size.width}, {"height", monitor.work_area_size.height}}}}},
        {"scaleFactor", monitor.scale_factor}};
}

Json optional_monitor_json(const std::optional<Monitor>& monitor) {
    return monitor ? monitor_json(*monitor) : Json(nullptr);
}

template <class T, class F>
void answer(Responder& responder, const Result<T>& result, F to_json) {
    if (result) {
        responder.resolve(to_json(*result));
    } else {
        responder.reject(result.error().text);
    }
}

void answer_status(Responder& responder, const Status& status) {
    if (status) {
        responder.resolve(Json(nullptr));
    } else {
        responder.reject(status.error().text);
    }
}

// Runs slow work (D-Bus, process launches) off the main thread; the responder answers
// through the loop from there.
void off_main(App& app, std::function<void()> work) {
    app.tasks().spawn_blocking(std::move(work));
}

// ---- services -------------------------------------------------------------------------

void store_command(App& app, const std::string& command, CommandCall& call) {
    Args args{call.args, call.name};
    auto name = args.string("path");
    if (!name) {
        call.responder.reject(name.error().text);
        return;
    }
    if (name->empty() || name->find('/') != std::string::npos || name->starts_with('.')) {
        call.responder.reject(fmt::format("invalid store name {}", *name));
        return;
    }
    auto store = app.stores().open(*name);
    if (!store) {
        call.responder.reject(store.error().text);
        return;
    }
    Store& opened = **store;
    if (command == "load" || command == "get_store" || command == "reload") {
        call.responder.resolve(Json(nullptr));
    } else if (command == "get") {
        auto key = args.string("key");
        if (!key)
            return call.responder.reject(key.error().text);
        auto value = opened.get(*key);
        call.responder.resolve(
            Json{{"exists", value.has_value()}, {"value", value ? *value : Json(nullptr)}});
    } else if (command == "has") {
        auto key = args.string("key");
        if (!key)
            return call.responder.reject(key.error().text);
        call.responder.resolve(opened.has(*key));
    } else if (command == "set") {
        auto key = args.string("key");
        if (!key)
            return call.responder.reject(key.error().text);
        const Json* value = args.member("value");
        opened.set(*key, value ? *value : Json(nullptr));
        call.responder.resolve(Json(nullptr));
    } else if (command == "delete") {
        auto key = args.string("key");
        if (!key)
            return call.responder.reject(key.error().text);
        call.responder.resolve(opened.remove(*key));
    } else if (command == "clear" || command == "reset") {
        opened.clear();
        call.responder.resolve(Json(nullptr));
    } else if (command == "entries" || command == "keys" || command == "values") {
        Json list = Json::array();
        for (auto& [key, value] : opened.entries()) {
            if (command == "entries") {
                list.push_back(Json::array({key, value}));
            } else if (command == "keys") {
                list.push_back(key);
            } else {
                list.push_back(value);
            }
        }
        call.responder.resolve(std::move(list));
    } else if (command == "length") {
        call.responder.resolve(opened.length());
    } else if (command == "save") {
        answer_status(call.responder, opened.save());
    } else {
        call.responder.reject(not_supported(call.name));
    }
}

bool opener_scope_allows(const std::string& url) {
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower.starts_with("http://") || lower.starts_with("https://") ||
           lower.starts_with("mailto:") || lower.starts_with("tel:");
}

void opener_command(App& app, const std::string& command, CommandCall& call) {
    Args args{call.args, call.name};
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    Opener& opener = app.opener();
    if (command == "open_url") {
        auto url = args.string("url");
        if (!url)
            return responder->reject(url.error().text);
        if (!opener_scope_allows(*url)) {
            return responder->reject(fmt::format("Not allowed to open url {}", *url));
        }
        off_main(app, [&opener, url = *url, responder] {
            answer_status(*responder, opener.open_url(url));
        });
    } else if (command == "open_path") {
        auto path = args.string("path");
        if (!path)
            return responder->reject(path.error().text);
        off_main(app, [&opener, path = *path, responder] {
            answer_status(*responder, opener.open_path(path));
        });
    } else if (command == "reveal_item_in_dir") {
        std::vector<std::string> paths;
        if (const Json* list = args.member("paths"); list && list->is_array()) {
            for (const auto& path : *list) {
                if (!path.is_string()) {
                    return responder->reject("invalid args for command " + call.name +
                                             ": `paths` must hold strings");
                }
                paths.push_back(path.get<std::string>());
            }
        } else if (auto path = args.string("path")) {
            paths.push_back(*path);
        } else {
            return responder->reject(path.error().text);
        }
        off_main(app, [&opener, paths, responder] {
            if (auto* gio = dynamic_cast<GioOpener*>(&opener)) {
                answer_status(*responder, gio->reveal_items(paths));
                return;
            }
            for (const auto& path : paths) {
                if (auto revealed = opener.reveal_item_in_dir(path); !revealed) {
                    return responder->reject(revealed.error().text);
                }
            }
            responder->resolve(Json(nullptr));
        });
    } else {
        responder->reject(not_supported(call.name));
    }
}

void clipboard_command(const std::string& command, CommandCall& call) {
    Args args{call.args, call.name};
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "read_text") {
        // Asynchronous: no nested loop inside the message handler.
        auto* responder = new Responder(std::move(call.responder));
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<Responder> owned(static_cast<Responder*>(data));
                if (text) {
                    owned->resolve(std::string(text));
                } else {
                    owned->reject("the clipboard holds no text");
                }
            },
            responder);
    } else if (command == "write_text") {
        auto text = args.string("text");
        if (!text)
            return call.responder.reject(text.error().text);
        gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
        gtk_clipboard_store(clipboard);
        call.responder.resolve(Json(nullptr));
    } else {
        call.responder.reject(not_supported(call.name));
    }
}

void dialog_command(App& app, const std::string& command, CommandCall& call) {
    Args args{call.args, call.name};
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    const Json* options = args.member("options");
    auto option = [&](const char* key) -> const Json* {
        if (options && options->is_object() && options->contains(key)) {
            return &(*options)[key];
        }
        return nullptr;
    };
    if (command == "open") {
        const Json* directory = option("directory");
        const Json* multiple = option("multiple");
        if (!directory || !directory->is_boolean() || !directory->get<bool>() ||
            (multiple && multiple->is_boolean() && multiple->get<bool>())) {
            return responder->reject("only a single folder can be chosen on this platform");
        }
        std::string title;
        if (const Json* given = option("title"); given && given->is_string()) {
            title = given->get<std::string>();
        }
        app.dialogs().pick_folder(call.window, title,
                                  [responder](std::optional<std::string> chosen) {
                                      responder->resolve(chosen ? Json(*chosen) : Json(nullptr));
                                  });
    } else if (command == "message" || command == "ask" || command == "confirm") {
        auto message = args.string("message");
        if (!message)
            return responder->reject(message.error().text);
        MessageDialog dialog;
        dialog.message = *message;
        dialog.parent_window = call.window;
        auto text = [&](const char* key) -> std::optional<std::string> {
            const Json* value = args.member(key);
            if (!value || !value->is_string())
                value = option(key);
            if (value && value->is_string())
                return value->get<std::string>();
            return std::nullopt;
        };
        dialog.title = text("title").value_or("");
        std::string kind = text("kind").value_or("info");
        dialog.kind = kind == "warning" ? DialogKind::warning
                      : kind == "error" ? DialogKind::error
                                        : DialogKind::info;
        bool question = command != "message";
        dialog.ok_label = text("okLabel").value_or(command == "ask" ? "Yes" : "OK");
        if (question) {
            dialog.cancel_label = text("cancelLabel").value_or(command == "ask" ? "No" : "Cancel");
        }
        app.dialogs().show_message(dialog, [responder, question](bool ok) {
            responder->resolve(question ? Json(ok) : Json(nullptr));
        });
    } else {
        responder->reject(not_supported(call.name));
    }
}

void drag_command(App& app, const std::string& command, CommandCall& call) {
    if (command != "start_drag") {
        return call.responder.reject(not_supported(call.name));
    }
    Args args{call.args, call.name};
    std::vector<std::string> paths;
    const Json* items = args.member("items");
    if (!items || !items->is_array()) {
        return call.responder.reject("invalid args for command " + call.name +
                                     ": missing list `items`");
    }
    for (const auto& item : *items) {
        if (!item.is_string()) {
            return call.responder.reject("invalid args for command " + call.name +
                                         ": `items` must hold paths");
        }
        paths.push_back(item.get<std::string>());
    }
    std::string image;
    if (const Json* given = args.member("image"); given && given->is_string()) {
        image = given->get<std::string>();
    }
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    auto started = app.drag().start_drag(call.window, paths, image, [responder](DragOutcome end) {
        responder->resolve(Json{{"result", end == DragOutcome::dropped ? "Dropped" : "Cancelled"}});
    });
    if (!started) {
        responder->reject(started.error().text);
    }
}

void autostart_command(App& app, const std::string& command, CommandCall& call) {
    LoginItem& login = app.login_item();
    if (command == "is_enabled") {
        answer(call.responder, login.is_enabled(), [](bool on) { return Json(on); });
    } else if (command == "enable") {
        answer_status(call.responder, login.enable());
    } else if (command == "disable") {
        answer_status(call.responder, login.disable());
    } else {
        call.responder.reject(not_supported(call.name));
    }
}

void event_command(LinuxDesktop& desktop, const std::string& command, CommandCall& call) {
    Args args{call.args, call.name};
    if (command == "listen") {
        // The page keeps its own listener table; ids only keep the call shape.
        static std::atomic<uint64_t> next_id{1};
        call.responder.resolve(next_id++);
        return;
    }
    if (command == "unlisten") {
        call.responder.resolve(Json(nullptr));
        return;
    }
    if (command != "emit" && command != "emit_to") {
        return call.responder.reject(not_supported(call.name));
    }
    auto event = args.string("event");
    if (!event)
        return call.responder.reject(event.error().text);
    const Json* payload = args.member("payload");
    std::optional<std::string> target;
    if (command == "emit_to") {
        const Json* given = args.member("target");
        if (given && given->is_object() && given->contains("label") &&
            (*given)["label"].is_string()) {
            target = (*given)["label"].get<std::string>();
        } else if (given && given->is_string()) {
            target = given->get<std::string>();
        } else {
            return call.responder.reject("invalid args for command " + call.name +
                                         ": missing `target`");
        }
    }
    Status sent =
        desktop.emit_from(call.window, target, *event, payload ? *payload : Json(nullptr));
    // An event to a window that is not open reaches nobody; that is no error for the page.
    if (!sent && target && !desktop.has_window(*target)) {
        sent = {};
    }
    answer_status(call.responder, sent);
}

Result<std::pair<double, double>> pair_of(const Json* value, const char* first,
                                          const char* second) {
    if (value && value->is_object()) {
        const Json* inner = value;
        for (const char* wrapper : {"Logical", "Physical"}) {
            if (value->contains(wrapper))
                inner = &(*value)[wrapper];
        }
        if (inner->contains(first) && inner->contains(second) && (*inner)[first].is_number() &&
            (*inner)[second].is_number()) {
            return std::pair{(*inner)[first].get<double>(), (*inner)[second].get<double>()};
        }
    }
    return fail(fmt::format("expected an object with `{}` and `{}`", first, second));
}

void window_command(LinuxDesktop& desktop, const std::string& command, CommandCall& call) {
    Args args{call.args, call.name};
    // A page acts on its own window only: another window's label is refused, so one
    // page can never hide, move or destroy another.
    const std::string label = call.window;
    if (const Json* given = args.member("label");
        given && !(given->is_string() && given->get<std::string>() == label)) {
        call.responder.reject("a window may only act on itself");
        return;
    }
    Responder& responder = call.responder;
    auto size_json = [](PhysicalSize size) {
        return Json{{"width", size.width}, {"height", size.height}};
    };
    auto position_json = [](PhysicalPosition position) {
        return Json{{"x", position.x}, {"y", position.y}};
    };
    auto flag = [&](const char* key) -> Result<bool> {
        if (auto value = args.boolean(key))
            return value;
        return args.boolean("value");
    };
    if (command == "show") {
        answer_status(responder, desktop.show(label));
    } else if (command == "hide") {
        answer_status(responder, desktop.hide(label));
    } else if (command == "close") {
        answer_status(responder, desktop.close(label));
    } else if (command == "destroy") {
        answer_status(responder, desktop.destroy(label));
    } else if (command == "set_focus") {
        answer_status(responder, desktop.set_focus(label));
    } else if (command == "center") {
        answer_status(responder, desktop.center(label));
    } else if (command == "start_dragging") {
        answer_status(responder, desktop.start_dragging(label));
    } else if (command == "intercept_close") {
        auto enabled = args.boolean("enabled");
        if (!enabled)
            return responder.reject(enabled.error().text);
        answer_status(responder, desktop.set_intercept_close(label, *enabled));
    } else if (command == "set_always_on_top") {
        auto value = flag("alwaysOnTop");
        if (!value)
            return responder.reject(value.error().text);
        answer_status(responder, desktop.set_always_on_top(label, *value));
    } else if (command == "set_visible_on_all_workspaces") {
        auto value = flag("visibleOnAllWorkspaces");
        if (!value)
            return responder.reject(value.error().text);
        answer_status(responder, desktop.set_visible_on_all_workspaces(label, *value));
    } else if (command == "set_size") {
        const Json* given = args.member("size");
        if (!given)
            given = args.member("value");
        auto size = pair_of(given, "width", "height");
        if (!size)
            return responder.reject(size.error().text);
        bool physical = given->contains("Physical");
        answer_status(responder,
                      physical
                          ? desktop.set_inner_size(
                                label, {static_cast<uint32_t>(std::max(0.0, size->first)),
                                        static_cast<uint32_t>(std::max(0.0, size->second))})
                          : desktop.set_inner_size_logical(label, {size->first, size->second}));
    } else if (command == "set_position") {
        const Json* given = args.member("position");
        if (!given)
            given = args.member("value");
        auto position = pair_of(given, "x", "y");
        if (!position)
            return responder.reject(position.error().text);
        answer_status(responder, desktop.set_outer_position(
                                     label, {static_cast<int32_t>(std::lround(position->first)),
                                             static_cast<int32_t>(std::lround(position->second))}));
    } else if (command == "outer_position" || command == "inner_position") {
        answer(responder, desktop.outer_position(label), position_json);
    } else if (command == "outer_size") {
        answer(responder, desktop.outer_size(label), size_json);
    } else if (command == "inner_size") {
        answer(responder, desktop.inner_size(label), size_json);
    } else if (command == "scale_factor") {
        answer(responder, desktop.scale_factor(label), [](double s) { return Json(s); });
    } else if (command == "is_visible") {
        answer(responder, desktop.is_visible(label), [](bool b) { return Json(b); });
    } else if (command == "is_focused") {
        answer(responder, desktop.is_focused(label), [](bool b) { return Json(b); });
    } else if (command == "is_decorated") {
        answer(responder, desktop.is_decorated(label), [](bool b) { return Json(b); });
    } else if (command == "is_resizable") {
        answer(responder, desktop.is_resizable(label), [](bool b) { return Json(b); });
    } else if (command == "is_always_on_top") {
        answer(responder, desktop.is_always_on_top(label), [](bool b) { return Json(b); });
    } else if (command == "title") {
        answer(responder, desktop.title(label), [](const std::string& t) { return Json(t); });
    } else if (command == "cursor_position") {
        answer(responder, desktop.cursor_position(), [](CursorPosition p) {
            return Json{{"x", p.x}, {"y", p.y}};
        });
    } else if (command == "current_monitor") {
        answer(responder, desktop.current_monitor(label), optional_monitor_json);
    } else if (command == "primary_monitor") {
        answer(responder, desktop.primary_monitor(), optional_monitor_json);
    } else if (command == "monitor_from_point") {
        const Json* x = args.member("x");
        const Json* y = args.member("y");
        if (!x || !y || !x->is_number() || !y->is_number()) {
            return responder.reject("invalid args for command " + call.name +
                                    ": missing numbers `x` and `y`");
        }
        answer(responder, desktop.monitor_from_point(x->get<double>(), y->get<double>()),
               optional_monitor_json);
    } else if (command == "available_monitors") {
        answer(responder, desktop.available_monitors(), [](const std::vector<Monitor>& all) {
            Json list = Json::array();
            for (const auto& monitor : all)
                list.push_back(monitor_json(monitor));
            return list;
        });
    } else if (command == "get_all_windows") {
        responder.resolve(desktop.window_labels());
    } else if (command == "is_minimized" || command == "is_maximized" ||
               command == "is_fullscreen") {
        responder.resolve(false);
    } else {
        responder.reject(not_supported(call.name));
    }
}

void webview_command(LinuxDesktop& desktop, const std::string& command, CommandCall& call) {
    if (command == "get_all_webviews") {
        Json list = Json::array();
        for (const auto& label : desktop.window_labels()) {
            list.push_back(Json{{"label", label}, {"windowLabel", label}});
        }
        call.responder.resolve(std::move(list));
    } else if (command == "webview_position") {
        call.responder.resolve(Json{{"x", 0}, {"y", 0}});
    } else if (command == "webview_size") {
        answer(call.responder, desktop.inner_size(call.window), [](PhysicalSize size) {
            return Json{{"width", size.width}, {"height", size.height}};
        });
    } else {
        call.responder.reject(not_supported(call.name));
    }
}

}  // namespace

PlatformCommandHandler make_platform_commands(LinuxDesktop& desktop) {
    return [&desktop](App& app, CommandCall call) {
        // "plugin:<service>|<command>"
        std::string_view name = call.name;
        name.remove_prefix(std::string_view("plugin:").size());
        size_t bar = name.find('|');
        if (bar == std::string_view::npos) {
            return call.responder.reject(not_supported(call.name));
        }
        std::string service(name.substr(0, bar));
        std::string command(name.substr(bar + 1));
        if (service == "store") {
            store_command(app, command, call);
        } else if (service == "window") {
            window_command(desktop, command, call);
        } else if (service == "event") {
            event_command(desktop, command, call);
        } else if (service == "opener") {
            opener_command(app, command, call);
        } else if (service == "clipboard-manager") {
            clipboard_command(command, call);
        } else if (service == "dialog") {
            dialog_command(app, command, call);
        } else if (service == "drag") {
            drag_command(app, command, call);
        } else if (service == "autostart") {
            autostart_command(app, command, call);
        } else if (service == "webview") {
            webview_command(desktop, command, call);
        } else {
            call.responder.reject(not_supported(call.name));
        }
    };
}

}  // namespace vt::linux_backend

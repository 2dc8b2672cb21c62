/*
 * Answers the page's "plugin:<service>|<command>" calls for six services.
 * serve_common_platform_command() splits the name and rejects any name of these services that is
 * missing from kCommonCommands. It hands every other name of these services to one handler per
 * service. Each handler reads its arguments through CommandArgs and answers through the call's
 * Responder, either at once or later. When the answer comes later (from the blocking pool, a
 * dialog, the clipboard or a drag), the handler moves the responder into a shared_ptr owned by the
 * callback, so the responder outlives the call. answer_status() turns a Status into null or the
 * failure's text.
 */
#include "platform/common/platform_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/app.h"
#include "platform/common/command_args.h"

namespace vt {
namespace {

// Slow work (D-Bus, process launches) runs on the blocking pool; the responder carries
// the answer back from there.
void off_main(App& app, std::function<void()> work) {
    app.tasks().spawn_blocking(std::move(work));
}

// The commands of these services that the page protocol holds; any other is answered
// "not supported".
constexpr std::string_view kCommonCommands[] = {
    "plugin:store|load",
    "plugin:store|get",
    "plugin:store|set",
    "plugin:store|delete",
    "plugin:store|entries",
    "plugin:store|save",
    "plugin:clipboard-manager|read_text",
    "plugin:clipboard-manager|write_text",
    "plugin:opener|open_url",
    "plugin:opener|open_path",
    "plugin:opener|reveal_item_in_dir",
    "plugin:dialog|open",
    "plugin:dialog|message",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:drag|start_drag",
    "plugin:autostart|is_enabled",
    "plugin:autostart|enable",
    "plugin:autostart|disable",
};

// A store is named by a plain file name inside the data folder.
bool is_valid_store_name(const std::string& name) {
    // Empty names, names with a slash and names starting with a dot are refused, so "..",
    // ".hidden" and "sub/x" fail while "settings.json" passes.
    return !name.empty() && name.find('/') == std::string::npos && !name.starts_with('.');
}

// Every store command names its store by "path", which is checked and opened before the command is
// looked at, so even "load" fails on a bad name.
void store_command(App& app, const std::string& command, CommandCall& call) {
    CommandArgs args(call.name, call.args);
    auto name = args.string("path");
    if (!name) {
        return call.responder.reject(name.error().text);
    }
    if (!is_valid_store_name(*name)) {
        return call.responder.reject(fmt::format("invalid store name {}", *name));
    }
    auto store = app.stores().open(*name);
    if (!store) {
        return call.responder.reject(store.error().text);
    }
    Store& opened = **store;
    // Opening the store above is the whole of "load"; the page gets null.
    if (command == "load") {
        call.responder.resolve(Json(nullptr));
    } else if (command == "get" || command == "set" || command == "delete") {
        // Only get, set and delete need a key; a missing or non-string key rejects before the
        // store is touched.
        auto key = args.string("key");
        if (!key) {
            return call.responder.reject(key.error().text);
        }
        if (command == "get") {
            auto value = opened.get(*key);
            call.responder.resolve(
                Json{{"exists", value.has_value()}, {"value", value ? *value : Json(nullptr)}});
        } else if (command == "set") {
            const Json* value = args.member("value");
            // A missing "value" stores null rather than failing.
            opened.set(*key, value ? *value : Json(nullptr));
            call.responder.resolve(Json(nullptr));
        } else {
            // The page gets whatever remove() returns for the key.
            call.responder.resolve(opened.remove(*key));
        }
    } else if (command == "entries") {
        // Each entry becomes a two-element [key, value] array, so the page receives a list of
        // pairs.
        Json list = Json::array();
        for (auto& [key, value] : opened.entries()) {
            list.push_back(Json::array({key, value}));
        }
        call.responder.resolve(std::move(list));
    } else if (command == "save") {
        answer_status(call.responder, opened.save());
    } else {
        call.responder.reject(platform_command_not_supported(call.name));
    }
}

// The opener's scope: web pages, mail and telephone links only.
bool opener_scope_allows(const std::string& url) {
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.starts_with("http://") || lower.starts_with("https://") ||
           lower.starts_with("mailto:") || lower.starts_with("tel:");
}

void opener_command(App& app, const std::string& command, CommandCall& call) {
    CommandArgs args(call.name, call.args);
    // The responder is moved into a shared_ptr so the copyable closures below can hold it after
    // this call returns. Early rejections go through it too, since call.responder is empty from
    // here on.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    Opener& opener = app.opener();
    if (command == "open_url") {
        auto url = args.string("url");
        if (!url) {
            return responder->reject(url.error().text);
        }
        if (!opener_scope_allows(*url)) {
            return responder->reject(fmt::format("Not allowed to open url {}", *url));
        }
        // The URL is copied into the closure because the pool runs it after this function has
        // returned.
        off_main(app, [&opener, url = *url, responder] {
            answer_status(*responder, opener.open_url(url));
        });
    } else if (command == "open_path") {
        auto path = args.string("path");
        if (!path) {
            return responder->reject(path.error().text);
        }
        off_main(app, [&opener, path = *path, responder] {
            answer_status(*responder, opener.open_path(path));
        });
    } else if (command == "reveal_item_in_dir") {
        // The page sends a list; a single `path` is taken too.
        Result<std::vector<std::string>> paths;
        // A present "paths" member is used even when "path" is also given; only its own check then
        // decides.
        if (args.member("paths")) {
            paths = args.string_list("paths");
        } else if (auto path = args.string("path")) {
            paths = std::vector<std::string>{std::move(*path)};
        } else {
            // When neither is given, the page sees the failure of reading "path".
            paths = fail(path.error());
        }
        if (!paths) {
            return responder->reject(paths.error().text);
        }
        off_main(app, [&opener, paths = std::move(*paths), responder] {
            answer_status(*responder, opener.reveal_items(paths));
        });
    } else {
        responder->reject(platform_command_not_supported(call.name));
    }
}

void clipboard_command(App& app, const std::string& command, CommandCall& call) {
    if (command == "read_text") {
        // Another process may own the selection: answered when it has, or when the
        // clipboard's time limit has passed.
        auto responder = std::make_shared<Responder>(std::move(call.responder));
        // The callback may run after this call returns, so it owns the shared responder and
        // answers with the text or the error.
        app.clipboard().request_text([responder](Result<std::string> text) {
            if (text) {
                responder->resolve(std::move(*text));
            } else {
                responder->reject(text.error().text);
            }
        });
    } else if (command == "write_text") {
        auto text = CommandArgs(call.name, call.args).string("text");
        if (!text) {
            return call.responder.reject(text.error().text);
        }
        answer_status(call.responder, app.clipboard().write_text(*text));
    } else {
        call.responder.reject(platform_command_not_supported(call.name));
    }
}

void dialog_command(App& app, const std::string& command, CommandCall& call) {
    CommandArgs args(call.name, call.args);
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    // These are the optional "options" object's members. option() gives nullptr when "options" is
    // absent, is not an object, or lacks the key.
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
        // Only a single folder pick is served: "directory" must be the boolean true and "multiple"
        // must not be true. {directory:true} passes; {} and {directory:true, multiple:true} are
        // rejected. A non-boolean "multiple" counts as false.
        if (!directory || !directory->is_boolean() || !directory->get<bool>() ||
            (multiple && multiple->is_boolean() && multiple->get<bool>())) {
            return responder->reject("only a single folder can be chosen on this platform");
        }
        std::string title;
        if (const Json* given = option("title"); given && given->is_string()) {
            title = given->get<std::string>();
        }
        // The page gets the chosen folder's path, or null when the optional comes back empty.
        app.dialogs().pick_folder(call.window, title,
                                  [responder](std::optional<std::string> chosen) {
                                      responder->resolve(chosen ? Json(*chosen) : Json(nullptr));
                                  });
    } else if (command == "message" || command == "ask" || command == "confirm") {
        auto message = args.string("message");
        if (!message) {
            return responder->reject(message.error().text);
        }
        MessageDialog dialog;
        dialog.message = *message;
        dialog.parent_window = call.window;
        // A text is taken from the arguments, else from their options.
        auto text = [&](const char* key) -> std::optional<std::string> {
            const Json* value = args.member(key);
            if (!value || !value->is_string()) {
                value = option(key);
            }
            if (value && value->is_string()) {
                return value->get<std::string>();
            }
            return std::nullopt;
        };
        // A title absent from both places leaves the dialog untitled.
        dialog.title = text("title").value_or("");
        std::string kind = text("kind").value_or("info");
        // Only "warning" and "error" are recognised; a missing or unknown kind shows as info.
        dialog.kind = kind == "warning" ? DialogKind::warning
                      : kind == "error" ? DialogKind::error
                                        : DialogKind::info;
        // "ask" offers Yes/No and "confirm" offers OK/Cancel, both answering the dialog's bool.
        // "message" offers only OK and answers null; labels given by the page replace these
        // defaults.
        bool question = command != "message";
        dialog.ok_label = text("okLabel").value_or(command == "ask" ? "Yes" : "OK");
        if (question) {
            dialog.cancel_label = text("cancelLabel").value_or(command == "ask" ? "No" : "Cancel");
        }
        app.dialogs().show_message(dialog, [responder, question](bool ok) {
            responder->resolve(question ? Json(ok) : Json(nullptr));
        });
    } else {
        responder->reject(platform_command_not_supported(call.name));
    }
}

void drag_command(App& app, const std::string& command, CommandCall& call) {
    if (command != "start_drag") {
        return call.responder.reject(platform_command_not_supported(call.name));
    }
    CommandArgs args(call.name, call.args);
    // "items" is required. "image" is optional and stays empty when it is absent or not a string.
    auto paths = args.string_list("items");
    if (!paths) {
        return call.responder.reject(paths.error().text);
    }
    std::string image;
    if (const Json* given = args.member("image"); given && given->is_string()) {
        image = given->get<std::string>();
    }
    // Answered when the drag ends, which may be long after this call returns.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    auto started = app.drag().start_drag(call.window, *paths, image, [responder](DragOutcome end) {
        // Any outcome other than dropped is reported as "Cancelled".
        responder->resolve(Json{{"result", end == DragOutcome::dropped ? "Dropped" : "Cancelled"}});
    });
    // A drag that cannot start is rejected at once through the shared responder.
    if (!started) {
        responder->reject(started.error().text);
    }
}

void autostart_command(App& app, const std::string& command, CommandCall& call) {
    LoginItem& login = app.login_item();
    if (command == "is_enabled") {
        auto enabled = login.is_enabled();
        if (enabled) {
            // is_enabled answers the bool itself; enable and disable answer null or the failure's
            // text.
            call.responder.resolve(*enabled);
        } else {
            call.responder.reject(enabled.error().text);
        }
    } else if (command == "enable") {
        answer_status(call.responder, login.enable());
    } else if (command == "disable") {
        answer_status(call.responder, login.disable());
    } else {
        call.responder.reject(platform_command_not_supported(call.name));
    }
}

}  // namespace

void answer_status(Responder& responder, const Status& status) {
    if (status) {
        responder.resolve(Json(nullptr));
    } else {
        responder.reject(status.error().text);
    }
}

std::string platform_command_not_supported(std::string_view name) {
    return fmt::format("{} is not supported on this platform", name);
}

// Splits at the first bar after the prefix. "plugin:store|get" gives {"store", "get"}, and
// "plugin:a|b|c" gives {"a", "b|c"}. "store|get" and "plugin:store" give nothing. Empty parts are
// kept, so "plugin:|x" gives {"", "x"}.
std::optional<PlatformCommandName> split_platform_command(std::string_view name) {
    constexpr std::string_view kPrefix = "plugin:";
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    std::size_t bar = name.find('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    return PlatformCommandName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

std::span<const std::string_view> common_platform_commands() {
    return kCommonCommands;
}

// The whole name is checked against kCommonCommands, not just the service. A name such as
// "plugin:store|clear" is rejected here and still returns true. A name of another service, or of
// another shape, returns false and leaves the responder untouched.
bool serve_common_platform_command(App& app, CommandCall& call) {
    auto split = split_platform_command(call.name);
    if (!split) {
        return false;
    }
    const std::string& service = split->service;
    const std::string& command = split->command;
    bool served = service == "store" || service == "opener" || service == "clipboard-manager" ||
                  service == "dialog" || service == "drag" || service == "autostart";
    if (served && std::ranges::find(kCommonCommands, call.name) == std::end(kCommonCommands)) {
        call.responder.reject(platform_command_not_supported(call.name));
        return true;
    }
    if (service == "store") {
        store_command(app, command, call);
    } else if (service == "opener") {
        opener_command(app, command, call);
    } else if (service == "clipboard-manager") {
        clipboard_command(app, command, call);
    } else if (service == "dialog") {
        dialog_command(app, command, call);
    } else if (service == "drag") {
        drag_command(app, command, call);
    } else if (service == "autostart") {
        autostart_command(app, command, call);
    } else {
        return false;
    }
    return true;
}

}  // namespace vt

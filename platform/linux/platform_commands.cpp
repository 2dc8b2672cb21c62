/*
 * Answers the page's window, event and webview commands for the Linux desktop.
 * make_platform_commands registers one dispatcher per group name, and each dispatcher forwards the
 * command name and the call to LinuxDesktop. Every branch ends in one resolve or reject on the
 * call's responder. Arguments are read through CommandArgs, and results are turned into JSON
 * objects with camelCase keys.
 */
#include "platform/linux/platform_commands.h"

#include <fmt/format.h>
#include <memory>
#include <thread>

#include "platform/common/command_args.h"
#include "platform/common/platform_commands.h"

namespace vt::linux_backend {

namespace {

// Nests position, size and work area as objects; the values are taken from Monitor as they are,
// with no conversion here.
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

// A missing monitor becomes JSON null, not an error.
Json optional_monitor_json(const std::optional<Monitor>& monitor) {
    return monitor ? monitor_json(*monitor) : Json(nullptr);
}

// Resolves with the converted value on success, or rejects with the error's text; to_json is
// called only when there is a value.
template <class T, class F>
void answer(Responder& responder, const Result<T>& result, F to_json) {
    if (result) {
        responder.resolve(to_json(*result));
    } else {
        responder.reject(result.error().text);
    }
}

void event_command(LinuxDesktop& desktop, const std::string& command, CommandCall& call) {
    CommandArgs args(call.name, call.args);
    if (command == "listen") {
        // The page keeps its own listener table; ids only keep the call shape. A page
        // that listens for drops gets the ones held for it.
        if (auto event = args.string("event")) {
            desktop.page_listens(call.window, *event);
        }
        // A function-local atomic counter, shared by every call, hands out increasing ids starting
        // at 1.
        static std::atomic<uint64_t> next_id{1};
        call.responder.resolve(next_id++);
        return;
    }
    // Unlisten only answers: nothing is recorded here for it.
    if (command == "unlisten") {
        call.responder.resolve(Json(nullptr));
        return;
    }
    // Any other command of the event group is refused, so only emit and emit_to go on from here.
    if (command != "emit" && command != "emit_to") {
        return call.responder.reject(platform_command_not_supported(call.name));
    }
    auto event = args.string("event");
    if (!event)
        return call.responder.reject(event.error().text);
    // A missing payload is sent as null.
    const Json* payload = args.member("payload");
    std::optional<std::string> target;
    // emit_to takes its target either as an object with a string label or as a bare label string;
    // anything else, including no target at all, is refused. Plain emit leaves target empty.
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
    // The calling window's label goes along as the event's source.
    Status sent =
        desktop.emit_from(call.window, target, *event, payload ? *payload : Json(nullptr));
    // An event to a window that is not open reaches nobody; that is no error for the page.
    if (!sent && target && !desktop.has_window(*target)) {
        // Only a failed emit_to whose target is not open is turned into success; every other
        // failure is still rejected.
        sent = {};
    }
    answer_status(call.responder, sent);
}

// Reads two numbers from an object, optionally wrapped in a Logical or Physical member; e.g.
// {"Physical":{"width":800,"height":600}} gives (800, 600) and {"x":1,"y":2} gives (1, 2). Null, a
// non-object, or a missing or non-numeric field fails with a message naming both keys.
Result<std::pair<double, double>> pair_of(const Json* value, const char* first,
                                          const char* second) {
    if (value && value->is_object()) {
        const Json* inner = value;
        // When both wrappers are present, Physical is looked at last and wins.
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
    CommandArgs args(call.name, call.args);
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
    // When the named key does not yield a boolean, the generic value key is tried, and its error
    // is the one reported when both fail.
    auto flag = [&](const char* key) -> Result<bool> {
        if (auto value = args.boolean(key))
            return value;
        return args.boolean("value");
    };
    // Each command maps to one desktop call on the page's own window, answered once through the
    // responder.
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
        // intercept_close reads only enabled, with no fallback to value.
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
        // given is known to be a non-null object here because pair_of succeeded. Physical sizes
        // are clamped at 0 and truncated to whole pixels, e.g. 799.7 becomes 799 and -5 becomes 0;
        // logical sizes are passed on as doubles.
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
        // Coordinates are rounded to the nearest pixel, e.g. 10.5 becomes 11, and -10.5 becomes
        // -11 because lround rounds halves away from zero. Whichever wrapper held them, they go to
        // set_outer_position as they are.
        answer_status(responder, desktop.set_outer_position(
                                     label, {static_cast<int32_t>(std::lround(position->first)),
                                             static_cast<int32_t>(std::lround(position->second))}));
    } else if (command == "outer_position" || command == "inner_position") {
        // inner_position is answered with the outer position.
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
        // The cursor position does not depend on the window label.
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
        // Minimized, maximized and fullscreen are not tracked here; these queries always answer
        // false.
        responder.resolve(false);
    } else {
        responder.reject(platform_command_not_supported(call.name));
    }
}

void webview_command(LinuxDesktop& desktop, const std::string& command, CommandCall& call) {
    // Each window is listed as one web view, with the window's label used as both label and
    // windowLabel.
    if (command == "get_all_webviews") {
        Json list = Json::array();
        for (const auto& label : desktop.window_labels()) {
            list.push_back(Json{{"label", label}, {"windowLabel", label}});
        }
        call.responder.resolve(std::move(list));
    } else if (command == "webview_position") {
        // The web view is reported at the origin, and its size below is the window's inner size.
        call.responder.resolve(Json{{"x", 0}, {"y", 0}});
    } else if (command == "webview_size") {
        // webview_size acts on the calling window; no label argument is read.
        answer(call.responder, desktop.inner_size(call.window), [](PhysicalSize size) {
            return Json{{"width", size.width}, {"height", size.height}};
        });
    } else {
        call.responder.reject(platform_command_not_supported(call.name));
    }
}

}  // namespace

// The handlers capture desktop by reference, so the returned handler must not outlive it.
CommandHandler make_platform_commands(LinuxDesktop& desktop) {
    return platform_command_handler({
        {"window", [&desktop](const std::string& command,
                              CommandCall& call) { window_command(desktop, command, call); }},
        {"event", [&desktop](const std::string& command,
                             CommandCall& call) { event_command(desktop, command, call); }},
        {"webview", [&desktop](const std::string& command,
                               CommandCall& call) { webview_command(desktop, command, call); }},
    });
}

}  // namespace vt::linux_backend

/*
 * Turns the page's "window" and "event" platform commands into calls on the headless desktop.
 * make_headless_platform_commands registers one handler per group, and each handler receives the
 * command name within its group together with the call. Window commands act only on the calling
 * page's own window; emit and emit_to are recorded through the desktop, while listen and unlisten
 * only answer, registering nothing. Each branch answers the responder once, through resolve,
 * reject or answer_status, and returns.
 */
#include "platform/headless/headless_platform_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "platform/common/command_args.h"
#include "platform/common/platform_commands.h"
#include "platform/headless/headless_desktop.h"

namespace vt {
namespace {

// A `{first, second}` pair of numbers, as the page's size and position arguments hold.
Result<std::pair<double, double>> number_pair(const CommandArgs& args, const char* key,
                                              const char* first, const char* second) {
    // Both keys must be present and numeric: {"width": 400, "height": 300} gives {400.0, 300.0},
    // while a missing "height" or a string value fails; the message always names command "window".
    const Json* value = args.member(key);
    if (value && value->is_object() && value->contains(first) && value->contains(second) &&
        (*value)[first].is_number() && (*value)[second].is_number()) {
        return std::pair{(*value)[first].get<double>(), (*value)[second].get<double>()};
    }
    return fail(
        fmt::format("invalid args `{}` for command `{}`: expected an object with `{}` and `{}`",
                    key, "window", first, second));
}

void window_command(HeadlessDesktop& desktop, const std::string& command, CommandCall& call) {
    CommandArgs args(call.name, call.args);
    // A page acts on its own window only.
    const std::string& label = call.window;
    // "label" is optional and falls back to the caller's window; when given it must be a string
    // equal to that label, so {"label": "shelf-1"} from "shelf-0" is rejected.
    if (const Json* given = args.member("label");
        given && !(given->is_string() && given->get<std::string>() == label)) {
        return call.responder.reject("a window may only act on itself");
    }
    Responder& responder = call.responder;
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
    } else if (command == "start_dragging") {
        // No pointer is pressed on a desktop in memory: there is nothing to move.
        answer_status(responder, desktop.has_window(label) ? Status{} : fail("no such window"));
    } else if (command == "intercept_close") {
        // `enabled` must be a boolean; otherwise the rejection carries CommandArgs' own message.
        auto enabled = args.boolean("enabled");
        if (!enabled) {
            return responder.reject(enabled.error().text);
        }
        // set_prevents_close returns no status here, so once the argument is valid the answer is
        // always null.
        desktop.set_prevents_close(label, *enabled);
        responder.resolve(Json(nullptr));
    } else if (command == "set_size") {
        auto size = number_pair(args, "size", "width", "height");
        if (!size) {
            return responder.reject(size.error().text);
        }
        // The logical size is passed on unrounded, while a position below is rounded to whole
        // physical pixels.
        answer_status(responder,
                      desktop.set_inner_size_logical(label, {size->first, size->second}));
    } else if (command == "set_position") {
        auto position = number_pair(args, "position", "x", "y");
        if (!position) {
            return responder.reject(position.error().text);
        }
        // std::lround rounds half away from zero, so x 10.5 becomes 11 and -10.5 becomes -11,
        // before narrowing to int32_t.
        answer_status(responder, desktop.set_outer_position(
                                     label, {static_cast<int32_t>(std::lround(position->first)),
                                             static_cast<int32_t>(std::lround(position->second))}));
    } else if (command == "outer_position") {
        auto position = desktop.outer_position(label);
        if (!position) {
            return responder.reject(position.error().text);
        }
        // The answer has the same {x, y} shape that set_position takes.
        responder.resolve(Json{{"x", position->x}, {"y", position->y}});
    } else if (command == "inner_size") {
        auto size = desktop.inner_size(label);
        if (!size) {
            return responder.reject(size.error().text);
        }
        responder.resolve(Json{{"width", size->width}, {"height", size->height}});
    } else {
        responder.reject(platform_command_not_supported(call.name));
    }
}

void event_command(HeadlessDesktop& desktop, const std::string& command, CommandCall& call) {
    if (command == "listen") {
        // The page keeps its own listener table; ids only keep the call shape.
        static std::atomic<uint64_t> next_id{1};
        return call.responder.resolve(next_id++);
    }
    if (command == "unlisten") {
        return call.responder.resolve(Json(nullptr));
    }
    if (command != "emit" && command != "emit_to") {
        return call.responder.reject(platform_command_not_supported(call.name));
    }
    CommandArgs args(call.name, call.args);
    auto event = args.string("event");
    if (!event) {
        return call.responder.reject(event.error().text);
    }
    const Json* given_payload = args.member("payload");
    // A missing payload is sent as JSON null.
    const Json payload = given_payload ? *given_payload : Json(nullptr);
    if (command == "emit") {
        return answer_status(call.responder, desktop.emit_all(*event, payload));
    }
    // The target is a label, or an object holding one.
    const Json* target = args.member("target");
    // Both "target": "shelf-0" and "target": {"label": "shelf-0"} are accepted; the object is
    // replaced by its label member before the string check.
    if (target && target->is_object() && target->contains("label") &&
        (*target)["label"].is_string()) {
        target = &(*target)["label"];
    }
    if (!target || !target->is_string()) {
        // Reading target as a string here only supplies the rejection text: its own error message
        // when the read fails, else a fixed message.
        auto missing = args.string("target");
        return call.responder.reject(missing ? "invalid args for command " + call.name +
                                                   ": `target` must be a label"
                                             : missing.error().text);
    }
    answer_status(call.responder, desktop.emit_to(target->get<std::string>(), *event, payload));
}

}  // namespace

// The desktop is captured by reference, so it must outlive the returned handler.
CommandHandler make_headless_platform_commands(HeadlessDesktop& desktop) {
    return platform_command_handler({
        {"window", [&desktop](const std::string& command,
                              CommandCall& call) { window_command(desktop, command, call); }},
        {"event", [&desktop](const std::string& command,
                             CommandCall& call) { event_command(desktop, command, call); }},
    });
}

}  // namespace vt

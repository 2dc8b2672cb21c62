// The page's window and event commands, one row each, over the window layer and what
// only a backend can do (PageHost). Each handler decodes its own arguments.
#include "platform/common/page_commands.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <utility>

#include "platform/common/command_args.h"
#include "platform/common/platform_commands.h"

namespace vt {
namespace {

struct PageTarget {
    WindowLayer& windows;
    PageHost& host;
};

using PageWork = void (*)(PageTarget& target, const CommandArgs& args, CommandCall& call);

struct PageCommand {
    std::string_view name;
    bool own_window_only;  // a `label` argument must name the calling window
    PageWork work;
};

// A `{first, second}` pair of numbers, as the size and position arguments hold.
Result<std::pair<double, double>> number_pair(const CommandArgs& args, const char* key,
                                              const char* first, const char* second) {
    const Json* value = args.member(key);
    if (value && value->is_object() && value->contains(first) && value->contains(second) &&
        (*value)[first].is_number() && (*value)[second].is_number()) {
        return std::pair{(*value)[first].get<double>(), (*value)[second].get<double>()};
    }
    return fail(ErrorKind::invalid_input,
                fmt::format("invalid args `{}` for command `window`: expected an object with "
                            "`{}` and `{}`",
                            key, first, second));
}

void answer_size(Responder& responder, const Result<PhysicalSize>& size) {
    if (!size) {
        return responder.reject(size.error().text);
    }
    responder.resolve(Json{{"width", size->width}, {"height", size->height}});
}

void answer_position(Responder& responder, const Result<PhysicalPosition>& position) {
    if (!position) {
        return responder.reject(position.error().text);
    }
    responder.resolve(Json{{"x", position->x}, {"y", position->y}});
}

// A window-layer call on the calling window, answered null or with its failure.
template <Status (WindowLayer::*action)(const std::string&)>
void window_action(PageTarget& t, const CommandArgs&, CommandCall& call) {
    answer_status(call.responder, (t.windows.*action)(call.window));
}

void start_dragging(PageTarget& t, const CommandArgs&, CommandCall& call) {
    answer_status(call.responder, t.host.start_window_move(call.window));
}

void intercept_close(PageTarget& t, const CommandArgs& args, CommandCall& call) {
    auto enabled = args.boolean("enabled");
    if (!enabled) {
        return call.responder.reject(enabled.error().text);
    }
    answer_status(call.responder, t.host.intercept_close(call.window, *enabled));
}

// Logical points, as the page measures.
void set_size(PageTarget& t, const CommandArgs& args, CommandCall& call) {
    auto size = number_pair(args, "size", "width", "height");
    if (!size) {
        return call.responder.reject(size.error().text);
    }
    answer_status(call.responder,
                  t.windows.set_inner_size_logical(call.window, {size->first, size->second}));
}

// Physical pixels, as window:moved reports them.
void set_position(PageTarget& t, const CommandArgs& args, CommandCall& call) {
    auto position = number_pair(args, "position", "x", "y");
    if (!position) {
        return call.responder.reject(position.error().text);
    }
    answer_status(call.responder,
                  t.windows.set_outer_position(
                      call.window, {static_cast<int32_t>(std::lround(position->first)),
                                    static_cast<int32_t>(std::lround(position->second))}));
}

void outer_position(PageTarget& t, const CommandArgs&, CommandCall& call) {
    answer_position(call.responder, t.windows.outer_position(call.window));
}

void inner_size(PageTarget& t, const CommandArgs&, CommandCall& call) {
    answer_size(call.responder, t.windows.inner_size(call.window));
}

// The page's host script says so as the page first listens for each event name (the
// page keeps its own listener table; ids only keep the call shape). From then on the
// events of that name reach the page, the ones held for it first.
void listen(PageTarget& t, const CommandArgs& args, CommandCall& call) {
    if (auto event = args.string("event")) {
        t.host.page_listens(call.window, *event);
    }
    static std::atomic<uint64_t> next_id{1};
    call.responder.resolve(next_id++);
}

void send_event(PageTarget& t, const CommandArgs& args, CommandCall& call,
                const std::optional<std::string>& target) {
    auto event = args.string("event");
    if (!event) {
        return call.responder.reject(event.error().text);
    }
    const Json* payload = args.member("payload");
    answer_status(call.responder, t.host.deliver_event(call.window, target, *event,
                                                       payload ? *payload : Json(nullptr)));
}

void emit(PageTarget& t, const CommandArgs& args, CommandCall& call) {
    send_event(t, args, call, std::nullopt);
}

// The target is a label, or an object holding one.
void emit_to(PageTarget& t, const CommandArgs& args, CommandCall& call) {
    const Json* target = args.member("target");
    if (target && target->is_object() && target->contains("label")) {
        target = &(*target)["label"];
    }
    if (!target || !target->is_string()) {
        auto missing = args.string("target");
        return call.responder.reject(missing ? "invalid args for command " + call.name +
                                                   ": `target` must be a label"
                                             : missing.error().text);
    }
    send_event(t, args, call, target->get<std::string>());
}

constexpr PageCommand kPageCommands[] = {
    {"plugin:window|show", true, window_action<&WindowLayer::show>},
    {"plugin:window|hide", true, window_action<&WindowLayer::hide>},
    {"plugin:window|close", true, window_action<&WindowLayer::close>},
    {"plugin:window|destroy", true, window_action<&WindowLayer::destroy>},
    {"plugin:window|set_focus", true, window_action<&WindowLayer::set_focus>},
    {"plugin:window|intercept_close", true, intercept_close},
    {"plugin:window|start_dragging", true, start_dragging},
    {"plugin:window|set_size", true, set_size},
    {"plugin:window|set_position", true, set_position},
    {"plugin:window|outer_position", true, outer_position},
    {"plugin:window|inner_size", true, inner_size},
    {"plugin:event|emit", false, emit},
    {"plugin:event|emit_to", false, emit_to},
    {"plugin:event|listen", false, listen},
};

constexpr auto kPageCommandNames = [] {
    std::array<std::string_view, std::size(kPageCommands)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = kPageCommands[i].name;
    }
    return names;
}();

const PageCommand* find_page_command(std::string_view name) {
    for (const PageCommand& command : kPageCommands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const std::string_view> page_window_and_event_commands() {
    return kPageCommandNames;
}

CommandHandler page_command_handler(WindowLayer& windows, PageHost& host) {
    return [target = PageTarget{windows, host}](App& app, CommandCall& call) mutable {
        if (serve_common_platform_command(app, call)) {
            return true;
        }
        auto split = split_platform_command(call.name);
        if (!split || (split->service != "window" && split->service != "event")) {
            return false;
        }
        const PageCommand* command = find_page_command(call.name);
        if (command == nullptr) {
            call.responder.reject(platform_command_not_supported(call.name));
            return true;
        }
        CommandArgs args(call.name, call.args);
        // A page acts on its own window only: another window's label is refused, so one
        // page can never hide, move or destroy another.
        if (const Json* label = args.member("label");
            command->own_window_only && label &&
            !(label->is_string() && label->get<std::string>() == call.window)) {
            call.responder.reject("a window may only act on itself");
            return true;
        }
        command->work(target, args, call);
        return true;
    };
}

}  // namespace vt

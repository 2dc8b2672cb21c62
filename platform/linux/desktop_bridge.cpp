/*
 * Carries script messages from a window's web view to the command dispatcher and back, and pushes
 * events into pages. A message arrives as a JSON string, is parsed with limits, checked for a
 * string "cmd", and turned into a CommandCall whose responder posts the answer onto the desktop's
 * queue. PendingReply holds references to the WebKit reply and the JS context until that posted
 * answer runs. Events go through deliver, which either evaluates a script in the page or holds the
 * event until the page takes that event name; the emit functions post that work onto the same
 * queue.
 */
#include <fmt/format.h>

#include "platform/common/command_dispatch.h"
#include "platform/common/json_parse.h"
#include "platform/linux/asset_scope.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/native_window.h"
#include "platform/linux/page_scripts.h"
#include "platform/linux/startup_trace.h"

namespace vt::linux_backend {

namespace {

// Shared by the responder and the posted answer; the destructor drops the references taken in
// handle_page_message, so the reply stays valid until the last holder of the shared pointer is
// gone.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::string command;
    bool unknown_command = false;

    ~PendingReply() {
        if (reply) {
            webkit_script_message_reply_unref(reply);
        }
        if (context) {
            g_object_unref(context);
        }
    }
    void answer(bool ok, const Json& value) {
        // When unknown_command is set, the page receives a not-found error whatever the handler
        // answered.
        if (unknown_command) {
            webkit_script_message_reply_return_error_message(
                reply, fmt::format("command {} not found", command).c_str());
            return;
        }
        if (ok) {
            // A success value reaches the page as JSON text, not as a JS object; invalid UTF-8 is
            // replaced rather than making dump throw.
            std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
            JSCValue* result = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
        } else {
            // A string error is passed as it is, and any other value as JSON text: Json("denied")
            // gives denied, and {"code":1} gives {"code":1}.
            std::string message = value.is_string()
                                      ? value.get<std::string>()
                                      : value.dump(-1, ' ', false, Json::error_handler_t::replace);
            webkit_script_message_reply_return_error_message(reply, message.c_str());
        }
    }
};

}  // namespace

gboolean DesktopCallbacks::page_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->desktop->handle_page_message(*window, value, reply);
    // Returning TRUE claims the message; the reply kept in PendingReply is answered later.
    return TRUE;
}

void LinuxDesktop::handle_page_message(NativeWindow& window, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>();
    // The extra reference keeps the reply usable after this signal handler returns, until the
    // answer is given.
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

    Json message;
    // A non-string value or unparseable text leaves message null and falls through to the
    // malformed check below; only a limit overrun reports its own reason.
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        auto parsed = parse_json_limited(text ? text : "");
        g_free(text);
        if (parsed) {
            message = std::move(*parsed);
        } else if (parsed.error().kind == ErrorKind::limit_exceeded) {
            pending->answer(false, Json("malformed bridge message: " + parsed.error().text));
            return;
        }
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        pending->answer(false, Json("malformed bridge message"));
        return;
    }
    pending->command = message["cmd"].get<std::string>();
    // The flag keeps later messages from tracing again.
    if (!window.first_message_traced) {
        // The page's script has run and its first render is committed.
        window.first_message_traced = true;
        trace_startup(("page first message " + window.label).c_str());
    }
    const char* uri = webkit_web_view_get_uri(window.view);
    // Whether the call counts as local is decided from the address the view shows when the message
    // arrives.
    bool local = is_local_page(uri ? uri : "");

    CommandCall call;
    call.name = pending->command;
    // A message without args gets an empty object.
    call.args = message.contains("args") ? message["args"] : Json::object();
    call.window = window.label;
    call.responder = Responder([this, pending](bool ok, Json value) {
        // Answers always go through the loop: the page is answered on the main thread,
        // whichever thread the command finished on.
        auto posted =
            queue_.post([pending, ok, value = std::move(value)] { pending->answer(ok, value); });
        (void)posted;
    });
    dispatch_command(window, std::move(call), local);
    (void)pending;
}

void LinuxDesktop::dispatch_command(NativeWindow& window, CommandCall call, bool local_origin) {
    const std::string name = call.name;
    // Only a local page with a close pending takes this path; every other destroy call goes
    // through the regular dispatch and its permission checks.
    if (name == "plugin:window|destroy" && window.close_pending && local_origin) {
        // The page let a close request pass: the bridge completes the close itself, so
        // no page needs the destroy grant for it.
        gtk_widget_destroy(GTK_WIDGET(window.window));
        call.responder.resolve(Json(nullptr));
        return;
    }
    // Until an App is attached, every command other than the close above is refused as not found.
    if (!app_) {
        call.responder.reject(fmt::format("command {} not found", name));
        return;
    }
    // The answer goes back through the loop (the responder made above), so the
    // handlers' answers need no second hop of their own.
    dispatch_page_command(*app_, {setup_.permissions, platform_commands_, setup_.commands},
                          std::move(call), local_origin);
}

void LinuxDesktop::deliver(NativeWindow& window, const std::string& event, const Json& payload,
                           const std::optional<std::string>& source) {
    // Held events are released in their order by deliver_held once the page has loaded or starts
    // listening for that event.
    if (!window.page_takes(event)) {
        window.held.hold(window.label, {event, payload, source});
        return;
    }
    std::string script = event_script(event, payload, source);
    // No callback is given, so errors raised by the script in the page are not reported here.
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void LinuxDesktop::page_listens(const std::string& label, const std::string& event) {
    if (NativeWindow* window = find(label)) {
        page_listens_for(*window, event);
    }
}

// Posted so that delivery runs on the loop's thread; the returned Status reflects the posting,
// while delivery happens later.
Status LinuxDesktop::emit_all(const std::string& event, const Json& payload) {
    return queue_.post([this, event, payload] {
        for (auto& [label, window] : windows_) {
            deliver(*window, event, payload, std::nullopt);
        }
    });
}

Status LinuxDesktop::emit_to(const std::string& label, const std::string& event,
                             const Json& payload) {
    return queue_.post([this, label, event, payload] {
        // The window is looked up when the work runs, so a window closed in the meantime is
        // skipped.
        if (NativeWindow* window = find(label)) {
            deliver(*window, event, payload, std::nullopt);
        }
    });
}

Status LinuxDesktop::deliver_event(const std::string& source,
                                   const std::optional<std::string>& target,
                                   const std::string& event, const Json& payload) {
    return queue_.post([this, source, target, event, payload] {
        for (auto& [label, window] : windows_) {
            // No target means every window; the source is passed on so that the page sees the
            // sender.
            if (!target || *target == label) {
                deliver(*window, event, payload, source);
            }
        }
    });
}

}  // namespace vt::linux_backend

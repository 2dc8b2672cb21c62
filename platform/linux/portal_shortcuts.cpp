#include "platform/linux/portal_shortcuts.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/common/utf8.h"
#include "platform/linux/glib_error.h"

namespace vt::linux_backend {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionToken = "vantorelk_hotkey";
// The first call starts the portal and its desktop backends, which can take seconds.
constexpr int kCallTimeoutMs = 25000;
constexpr guint kAnswerTimeoutMs = 10000;

GVariant* shortcut_list(const std::vector<PortalShortcut>& shortcuts) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const PortalShortcut& shortcut : shortcuts) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description",
                              g_variant_new_string(shortcut.description.c_str()));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                              g_variant_new_string(shortcut.trigger.c_str()));
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &details);
    }
    return g_variant_builder_end(&list);
}

// The "shortcuts" of a response's results: id → trigger description.
std::map<std::string, std::string> bound_in(GVariant* results) {
    std::map<std::string, std::string> bound;
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) {
        return bound;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        const char* trigger = nullptr;
        if (!g_variant_lookup(details, "trigger_description", "&s", &trigger)) {
            trigger = "";
        }
        bound[id] = trigger;
        g_variant_unref(details);
    }
    g_variant_unref(list);
    return bound;
}

// KDE's portal reports the trigger it was asked for even when its shortcut daemon gave
// the keys to another program; the daemon itself knows the keys the shortcut really has.
// Nothing is known elsewhere (no such daemon): the portal's word stands.
bool kde_gave_no_keys(GDBusConnection* bus, const std::string& id) {
    const char* action[] = {kSessionToken, id.c_str(), "", "", nullptr};
    GVariant* keys = g_dbus_connection_call_sync(
        bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "shortcut",
        g_variant_new("(^as)", action), G_VARIANT_TYPE("(ai)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, nullptr);
    if (!keys) {
        return false;
    }
    bool none = true;
    GVariantIter* iter = nullptr;
    g_variant_get(keys, "(ai)", &iter);
    for (gint32 key = 0; g_variant_iter_next(iter, "i", &key);) {
        none = none && key == 0;
    }
    g_variant_iter_free(iter);
    g_variant_unref(keys);
    return none;
}

struct Answer {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
};

}  // namespace

PortalShortcutsClient::~PortalShortcutsClient() {
    if (bus_) {
        close_session();
        for (guint subscription : {activated_, deactivated_}) {
            if (subscription) {
                g_dbus_connection_signal_unsubscribe(bus_, subscription);
            }
        }
        g_object_unref(bus_);
    }
}

Status PortalShortcutsClient::connect() {
    if (bus_) {
        return {};
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        return fail(ErrorKind::unsupported,
                    "no session bus: " + take_error(error, "cannot connect"));
    }
    // The portal exports the interface only when a backend of the desktop serves it.
    GVariant* version = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (!version) {
        g_object_unref(bus);
        return fail(ErrorKind::unsupported,
                    "no global shortcut portal: " + take_error(error, "no answer"));
    }
    g_variant_unref(version);
    bus_ = bus;
    sender_ = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
    std::replace(sender_.begin(), sender_.end(), '.', '_');
    // Subscribed in the main context: presses arrive on the main thread.
    activated_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kInterface, "Activated",
                                                    kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &PortalShortcutsClient::signal, this, nullptr);
    deactivated_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kInterface, "Deactivated", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcutsClient::signal, this, nullptr);
    return {};
}

void PortalShortcutsClient::close_session() {
    if (session_.empty()) {
        return;
    }
    GVariant* closed = g_dbus_connection_call_sync(
        bus_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (closed) {
        g_variant_unref(closed);
    }
    session_.clear();
}

Result<GVariant*> PortalShortcutsClient::request(const char* method, GVariant* parameters,
                                                 const std::string& token) {
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    // The answer is waited for in a context of its own: nothing else of the program runs
    // meanwhile, and the loop is not entered.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Answer answer;
    guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*,
            GVariant* parameters, gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            g_variant_get(parameters, "(u@a{sv})", &answer->code, &answer->results);
            answer->done = true;
        },
        &answer, nullptr);
    GError* error = nullptr;
    GVariant* handle = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, kInterface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    bool timed_out = false;
    if (handle) {
        g_variant_unref(handle);
        GSource* timeout = g_timeout_source_new(kAnswerTimeoutMs);
        g_source_set_callback(
            timeout,
            +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timeout, context);
        while (!answer.done && !timed_out) {
            g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(timeout);
        g_source_unref(timeout);
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!handle) {
        return fail(fmt::format("the shortcut portal refused {}: {}", method,
                                take_error(error, "no answer")));
    }
    if (!answer.done) {
        return fail(ErrorKind::timed_out,
                    fmt::format("the shortcut portal did not answer {}", method));
    }
    if (answer.code != 0) {
        if (answer.results) {
            g_variant_unref(answer.results);
        }
        return fail(ErrorKind::unsupported,
                    fmt::format("the shortcut portal answered {} with {}", method, answer.code));
    }
    return answer.results;
}

Result<std::map<std::string, std::string>> PortalShortcutsClient::bind(
    const std::vector<PortalShortcut>& shortcuts) {
    auto bound = bind_set(shortcuts);
    if (!bound) {
        // Where this makes the hotkey fall back to key grabs, this says why.
        std::fprintf(stderr, "Vantorelk: %s\n",
                     escape_control_characters(bound.error().text).c_str());
    }
    return bound;
}

Result<std::map<std::string, std::string>> PortalShortcutsClient::bind_set(
    const std::vector<PortalShortcut>& shortcuts) {
    if (auto connected = connect(); !connected) {
        return fail(std::move(connected.error()));
    }
    close_session();
    if (shortcuts.empty()) {
        return std::map<std::string, std::string>{};
    }
    auto token = [this] { return fmt::format("vantorelk_{}", ++requests_); };

    std::string create_token = token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(kSessionToken));
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(shortcuts));
    auto created = request("CreateSession", g_variant_new("(a{sv})", &options), create_token);
    if (!created) {
        return fail(std::move(created.error()));
    }
    const char* handle = nullptr;
    if (g_variant_lookup(*created, "session_handle", "&s", &handle) && handle) {
        session_ = handle;
    }
    g_variant_unref(*created);
    if (session_.empty()) {
        return fail(ErrorKind::unsupported, "the shortcut portal made no session");
    }

    std::map<std::string, std::string> bound;
    std::string bind_token = token();
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_options, "{sv}", "handle_token",
                          g_variant_new_string(bind_token.c_str()));
    auto answered = request("BindShortcuts",
                            g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(),
                                          shortcut_list(shortcuts), "", &bind_options),
                            bind_token);
    if (answered) {
        bound = bound_in(*answered);
        g_variant_unref(*answered);
    }
    if (bound.empty()) {
        // Desktops that took the shortcuts from CreateSession answer BindShortcuts with
        // an empty list; what they bound is listed.
        std::string list_token = token();
        GVariantBuilder list_options;
        g_variant_builder_init(&list_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&list_options, "{sv}", "handle_token",
                              g_variant_new_string(list_token.c_str()));
        auto listed =
            request("ListShortcuts", g_variant_new("(oa{sv})", session_.c_str(), &list_options),
                    list_token);
        if (listed) {
            bound = bound_in(*listed);
            g_variant_unref(*listed);
        }
    }
    if (bound.empty()) {
        close_session();
        return fail(ErrorKind::unsupported, "the shortcut portal bound no shortcut");
    }
    for (auto& [id, trigger] : bound) {
        if (!trigger.empty() && kde_gave_no_keys(bus_, id)) {
            trigger.clear();
        }
    }
    return bound;
}

void PortalShortcutsClient::on_activated(
    std::function<void(const std::string& id, ShortcutState)> handler) {
    handler_ = std::move(handler);
}

void PortalShortcutsClient::signal(GDBusConnection*, const char*, const char*, const char*,
                                   const char* signal_name, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcutsClient*>(data);
    const char* session = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
        return;
    }
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, nullptr);
    if (self->session_ != session || !self->handler_) {
        return;
    }
    auto handler = self->handler_;
    handler(id, std::string_view(signal_name) == "Activated" ? ShortcutState::pressed
                                                             : ShortcutState::released);
}

}  // namespace vt::linux_backend

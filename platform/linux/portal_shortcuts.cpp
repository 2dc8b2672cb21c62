/*
 * Binds a set of global shortcuts through the desktop portal's GlobalShortcuts interface on the
 * session bus, then forwards their presses and releases to a handler. bind first connects: it gets
 * the bus, checks that the portal exports the interface, and subscribes to Activated and
 * Deactivated. It then closes any earlier session and chains portal requests: CreateSession,
 * ListShortcuts, BindShortcuts for what is missing, and ListShortcuts again if needed. After that
 * it asks KDE's shortcut daemon about each trigger and ends in finish. Each request is tracked in
 * pending_ under a counter id, and whichever of its Response, its timeout or a refused call comes
 * first settles it. The shared alive_ token lets every asynchronous callback drop itself once the
 * client is gone.
 */
#include "platform/linux/portal_shortcuts.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/common/utf8.h"
#include "platform/linux/glib_error.h"

namespace vt::linux_backend {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// kde_action also puts this token first in the action it asks the daemon about, next to the
// shortcut id.
constexpr const char* kSessionToken = "vantorelk_hotkey";
// The first call starts the portal and its desktop backends, which can take seconds.
constexpr int kCallTimeoutMs = 25000;
// How long a request waits for its Response signal before answer_request gets a timed_out error.
// kCallTimeoutMs only bounds the method call's own reply.
constexpr guint kAnswerTimeoutMs = 10000;

// Builds a floating a(sa{sv}) array with one (id, {description, preferred_trigger}) entry per
// shortcut; an empty vector gives an empty array. Being floating, it is consumed by the
// g_variant_new or dict insert it is passed to.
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
        // Passing the builder pointer ends `details` and adds its vardict as the entry's second
        // member.
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &details);
    }
    return g_variant_builder_end(&list);
}

// The "shortcuts" of a response's results: id → trigger description.
std::map<std::string, std::string> bound_in(GVariant* results) {
    std::map<std::string, std::string> bound;
    // Yields null when the key is absent or has another type. The map then stays empty, which
    // callers take as nothing bound.
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) {
        return bound;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* details = nullptr;
    // "&s" borrows the id from `list`, while "@a{sv}" returns a new reference that each pass
    // unrefs. For a repeated id, the last entry wins.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        const char* trigger = nullptr;
        // A shortcut without a trigger description still counts as bound, but check_keys does not
        // ask the daemon about it.
        if (!g_variant_lookup(details, "trigger_description", "&s", &trigger)) {
            trigger = "";
        }
        bound[id] = trigger;
        g_variant_unref(details);
    }
    g_variant_unref(list);
    return bound;
}

// The action KDE's shortcut daemon files a portal shortcut under.
GVariant* kde_action(const std::string& id) {
    // "^as" takes this null-terminated array; id "toggle" gives ["vantorelk_hotkey", "toggle", "",
    // ""].
    const char* action[] = {kSessionToken, id.c_str(), "", "", nullptr};
    return g_variant_new("(^as)", action);
}

// The daemon's keys for a shortcut: none set (all zero) means it gave them to another
// program.
bool no_keys_in(GVariant* keys) {
    // Example: [0, 0] and an empty array give true; [0, 42] gives false.
    bool none = true;
    GVariantIter* iter = nullptr;
    g_variant_get(keys, "(ai)", &iter);
    for (gint32 key = 0; g_variant_iter_next(iter, "i", &key);) {
        none = none && key == 0;
    }
    g_variant_iter_free(iter);
    return none;
}

// The handle_token sets the last element of the Request object path that request() subscribes to.
// The dict is floating.
GVariant* handle_options(const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&options);
}

// Runs `work` from the main loop, unless `alive` has expired by then.
void later(std::weak_ptr<int> alive, std::function<void()> work) {
    struct Later {
        std::weak_ptr<int> alive;
        std::function<void()> work;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Later*>(data);
            // Checked when the idle source runs, so work, which captures the client, never runs
            // after the client has been destroyed.
            if (!self->alive.expired()) {
                self->work();
            }
            return G_SOURCE_REMOVE;
        },
        new Later{std::move(alive), std::move(work)},
        +[](gpointer data) { delete static_cast<Later*>(data); });
}

}  // namespace

// A single cancellable serves the bus lookup and every call; the destructor cancels it.
PortalShortcutsClient::PortalShortcutsClient() : cancellable_(g_cancellable_new()) {}

PortalShortcutsClient::~PortalShortcutsClient() {
    // Reset first: cancelled calls still complete later on the main loop, and their callbacks must
    // find alive_ expired.
    alive_.reset();
    g_cancellable_cancel(cancellable_);
    if (bus_) {
        // Unsubscribing and removing each source frees its Target, so no Response or timeout
        // reaches answer_request on a freed client.
        for (auto& [id, pending] : pending_) {
            g_dbus_connection_signal_unsubscribe(bus_, pending.response);
            if (pending.timeout) {
                g_source_remove(pending.timeout);
            }
        }
        // Close is sent without the cancellable, so the cancel above does not stop it.
        close_session();
        for (guint subscription : {activated_, deactivated_}) {
            if (subscription) {
                g_dbus_connection_signal_unsubscribe(bus_, subscription);
            }
        }
        // The Close is sent before the program goes.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_object_unref(cancellable_);
}

// The Call is owned by the callback and freed on every path. A successful reply passes to `done`,
// which must unref it; a failure reaches `done` as an ErrorKind::other failure.
void PortalShortcutsClient::call(const char* name, const char* path, const char* interface,
                                 const char* method, GVariant* parameters,
                                 const GVariantType* reply_type, GDBusCallFlags flags, Reply done) {
    struct Call {
        std::weak_ptr<int> alive;
        Reply done;
    };
    g_dbus_connection_call(
        bus_, name, path, interface, method, parameters, reply_type, flags, kCallTimeoutMs,
        cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (call->alive.expired()) {
                if (reply) {
                    g_variant_unref(reply);
                }
                take_error(error, "");
                return;
            }
            if (!reply) {
                call->done(fail(ErrorKind::other, take_error(error, "no answer")));
                return;
            }
            call->done(reply);
        },
        new Call{alive_, std::move(done)});
}

void PortalShortcutsClient::connect(std::function<void(Status)> done) {
    // Once connected, this answers at once and synchronously.
    if (bus_) {
        done({});
        return;
    }
    struct Connecting {
        PortalShortcutsClient* self;
        std::weak_ptr<int> alive;
        std::function<void(Status)> done;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, cancellable_,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Connecting> connecting(static_cast<Connecting*>(data));
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_finish(result, &error);
            if (connecting->alive.expired()) {
                if (bus) {
                    g_object_unref(bus);
                }
                take_error(error, "");
                return;
            }
            // `self` is read only after the alive check, since a destroyed client would leave it
            // dangling.
            auto* self = connecting->self;
            if (!bus) {
                connecting->done(fail(ErrorKind::unsupported,
                                      "no session bus: " + take_error(error, "cannot connect")));
                return;
            }
            // Two binds may connect at once; the second bus is dropped and the first one is kept.
            if (self->bus_) {  // connected meanwhile
                g_object_unref(bus);
                connecting->done({});
                return;
            }
            // Set before the version check so that call() has a bus. On failure it is cleared, so
            // a later bind tries again.
            self->bus_ = bus;
            // The portal exports the interface only when a backend of the desktop serves it.
            self->call(
                kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE,
                [self, done = std::move(connecting->done)](Result<GVariant*> version) {
                    if (!version) {
                        g_object_unref(self->bus_);
                        self->bus_ = nullptr;
                        done(fail(ErrorKind::unsupported,
                                  "no global shortcut portal: " + version.error().text));
                        return;
                    }
                    g_variant_unref(*version);
                    // The request path spells the unique name without its leading ':' and with '.'
                    // as '_', so ":1.42" becomes "1_42".
                    self->sender_ = g_dbus_connection_get_unique_name(self->bus_) + 1;
                    std::replace(self->sender_.begin(), self->sender_.end(), '.', '_');
                    // Subscribed in the main context: presses arrive on the main thread.
                    self->activated_ = g_dbus_connection_signal_subscribe(
                        self->bus_, kPortalName, kInterface, "Activated", kPortalPath, nullptr,
                        G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcutsClient::signal, self, nullptr);
                    self->deactivated_ = g_dbus_connection_signal_subscribe(
                        self->bus_, kPortalName, kInterface, "Deactivated", kPortalPath, nullptr,
                        G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcutsClient::signal, self, nullptr);
                    done({});
                });
        },
        new Connecting{this, alive_, std::move(done)});
}

// Nothing waits on this call and no cancellable is passed. Clearing session_ also makes signal()
// ignore that session's presses.
void PortalShortcutsClient::close_session() {
    if (session_.empty()) {
        return;
    }
    // Nothing waits for the answer.
    g_dbus_connection_call(bus_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, nullptr, nullptr);
    session_.clear();
}

void PortalShortcutsClient::request(const char* method,
                                    const std::function<GVariant*(GVariant* options)>& parameters,
                                    Reply done) {
    // Ids start at 1 and each request gets its own token. The third request uses token
    // "vantorelk_3" and path /org/freedesktop/portal/desktop/request/1_42/vantorelk_3.
    const unsigned id = ++requests_;
    const std::string token = fmt::format("vantorelk_{}", id);
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    struct Target {
        PortalShortcutsClient* self;
        unsigned id;
    };
    Pending& pending = pending_[id];
    pending.method = method;
    pending.done = std::move(done);
    // Subscribed before the call: the Response may come before the call's own reply.
    pending.response = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*,
            GVariant* parameters, gpointer data) {
            auto* target = static_cast<Target*>(data);
            guint32 code = 2;
            GVariant* results = nullptr;
            // Malformed parameters are ignored, and the timeout settles the request.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                return;
            }
            g_variant_get(parameters, "(u@a{sv})", &code, &results);
            // The portal's 0 means success, and the results pass to answer_request. Any other code
            // becomes an unsupported failure that quotes the number.
            if (code == 0) {
                target->self->answer_request(target->id, results);
                return;
            }
            g_variant_unref(results);
            target->self->answer_request(
                target->id, fail(ErrorKind::unsupported, "answered with " + std::to_string(code)));
        },
        new Target{this, id}, +[](gpointer data) { delete static_cast<Target*>(data); });
    pending.timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kAnswerTimeoutMs,
        +[](gpointer data) -> gboolean {
            auto* target = static_cast<Target*>(data);
            if (auto found = target->self->pending_.find(target->id);
                found != target->self->pending_.end()) {
                // answer_request thus leaves this source to end through its own return value.
                found->second.timeout = 0;  // this source ends as it returns
            }
            target->self->answer_request(target->id, fail(ErrorKind::timed_out, "did not answer"));
            return G_SOURCE_REMOVE;
        },
        new Target{this, id}, +[](gpointer data) { delete static_cast<Target*>(data); });
    // The call's reply carries only the request handle, so success waits for the Response. A
    // failed call settles the request at once.
    call(kPortalName, kPortalPath, kInterface, method, parameters(handle_options(token)),
         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, [this, id](Result<GVariant*> handle) {
             if (handle) {
                 g_variant_unref(*handle);
                 return;  // the Response follows
             }
             answer_request(id, fail(with_context(handle.error(), "refused")));
         });
}

// The first answer wins. Later ones, such as a timeout after the Response, find no entry and only
// free their value.
void PortalShortcutsClient::answer_request(unsigned id, Result<GVariant*> answer) {
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        if (answer) {
            g_variant_unref(*answer);
        }
        return;
    }
    // Moved out and erased before `done` runs, because `done` may start the next request and
    // change pending_.
    Pending pending = std::move(found->second);
    pending_.erase(found);
    g_dbus_connection_signal_unsubscribe(bus_, pending.response);
    if (pending.timeout) {
        g_source_remove(pending.timeout);
    }
    if (!answer) {
        // "the shortcut portal did not answer CreateSession", "… answered BindShortcuts with 2"
        const std::string& text = answer.error().text;
        // The error's first word goes before the method name and the rest after it, so "answered
        // with 2" for BindShortcuts reads "the shortcut portal answered BindShortcuts with 2". A
        // text without a space gets nothing after the method.
        const auto space = text.find(' ');
        const std::string verb = text.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : text.substr(space);
        answer = fail(answer.error().kind,
                      fmt::format("the shortcut portal {} {}{}", verb, pending.method, rest));
    }
    pending.done(std::move(answer));
}

void PortalShortcutsClient::bind(const std::vector<PortalShortcut>& shortcuts,
                                 std::function<void(PortalBinding)> done) {
    // The whole chain reads these members, and finish hands done_ over once.
    shortcuts_ = shortcuts;
    done_ = std::move(done);
    connect([this](Status connected) {
        if (!connected) {
            finish(fail(std::move(connected.error())));
            return;
        }
        close_session();
        // An empty set only closes the old session and reports success with nothing bound.
        if (shortcuts_.empty()) {
            finish(Bound{});
            return;
        }
        create_session();
    });
}

void PortalShortcutsClient::create_session() {
    request(
        "CreateSession",
        [this](GVariant* options) {
            GVariantDict dict;
            // `options` is floating. Sinking it before the dict copies its entries and unreffing
            // it afterwards frees it.
            g_variant_ref_sink(options);
            g_variant_dict_init(&dict, options);
            g_variant_unref(options);
            g_variant_dict_insert(&dict, "session_handle_token", "s", kSessionToken);
            g_variant_dict_insert_value(&dict, "shortcuts", shortcut_list(shortcuts_));
            // dict_end returns a floating vardict, which "@a{sv}" consumes.
            return g_variant_new("(@a{sv})", g_variant_dict_end(&dict));
        },
        [this](Result<GVariant*> created) {
            if (!created) {
                finish(fail(std::move(created.error())));
                return;
            }
            const char* handle = nullptr;
            if (g_variant_lookup(*created, "session_handle", "&s", &handle) && handle) {
                // The handle is copied out before `created` is unreffed, because "&s" only borrows
                // it.
                session_ = handle;
            }
            g_variant_unref(*created);
            if (session_.empty()) {
                finish(fail(ErrorKind::unsupported, "the shortcut portal made no session"));
                return;
            }
            // Listing comes first: with the fixed token the desktop may hold these shortcuts
            // already, and some take them straight from CreateSession.
            list_shortcuts(true);
        });
}

// Only what the session does not hold yet is bound: the desktop may show its shortcut
// dialog at every BindShortcuts (KDE does), even for shortcuts it holds already.
void PortalShortcutsClient::bind_shortcuts(std::vector<PortalShortcut> missing, Bound listed) {
    request(
        "BindShortcuts",
        [this, missing](GVariant* options) {
            // The empty string is the parent window.
            return g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(), shortcut_list(missing),
                                 "", options);
        },
        [this, listed = std::move(listed)](Result<GVariant*> answered) mutable {
            Bound bound;
            if (answered) {
                bound = bound_in(*answered);
                g_variant_unref(*answered);
            }
            // This also covers a failed BindShortcuts. The session's list then decides, and the
            // bind fails only if that list is empty too.
            if (bound.empty()) {
                // Desktops that took the shortcuts from CreateSession answer BindShortcuts
                // with an empty list; what they bound is listed.
                list_shortcuts(false);
                return;
            }
            // For an id in both maps, merge keeps the BindShortcuts trigger, and listed entries
            // only fill the gaps.
            bound.merge(listed);
            check_keys(std::move(bound));
        });
}

void PortalShortcutsClient::list_shortcuts(bool before_binding) {
    request(
        "ListShortcuts",
        [this](GVariant* options) { return g_variant_new("(o@a{sv})", session_.c_str(), options); },
        [this, before_binding](Result<GVariant*> listed) {
            Bound bound;
            if (listed) {
                bound = bound_in(*listed);
                g_variant_unref(*listed);
            }
            std::vector<PortalShortcut> missing;
            for (const PortalShortcut& shortcut : shortcuts_) {
                if (!bound.contains(shortcut.id)) {
                    missing.push_back(shortcut);
                }
            }
            // Example: set {a, b} with {a} listed binds {b}. After binding, shortcuts still
            // missing are left out as long as one is bound.
            if (before_binding && !missing.empty()) {
                bind_shortcuts(std::move(missing), std::move(bound));
                return;
            }
            if (bound.empty()) {
                close_session();
                finish(fail(ErrorKind::unsupported, "the shortcut portal bound no shortcut"));
                return;
            }
            check_keys(std::move(bound));
        });
}

// KDE's portal reports the trigger it was asked for even when its shortcut daemon gave
// the keys to another program; the daemon itself knows the keys the shortcut really has.
// Nothing is known elsewhere (no such daemon): the portal's word stands.
void PortalShortcutsClient::check_keys(Bound bound) {
    // The daemon callbacks share the map and the count of unanswered calls, and the last one to
    // answer calls finish. Three bound with one empty trigger gives a count of 2.
    auto result = std::make_shared<Bound>(std::move(bound));
    auto outstanding = std::make_shared<std::size_t>(0);
    for (const auto& [id, trigger] : *result) {
        *outstanding += !trigger.empty();
    }
    if (*outstanding == 0) {
        finish(std::move(*result));
        return;
    }
    for (const auto& [id, trigger] : *result) {
        if (trigger.empty()) {
            continue;
        }
        call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "shortcut",
             kde_action(id), G_VARIANT_TYPE("(ai)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
             [this, result, outstanding, id](Result<GVariant*> keys) {
                 // A failed call, for example with no daemon and auto-start off, keeps the
                 // portal's trigger.
                 if (keys) {
                     if (no_keys_in(*keys)) {
                         (*result)[id].clear();
                     }
                     g_variant_unref(*keys);
                 }
                 if (--*outstanding == 0) {
                     finish(std::move(*result));
                 }
             });
    }
}

void PortalShortcutsClient::finish(PortalBinding binding) {
    if (!binding) {
        // Where this makes the hotkey fall back to key grabs, this says why.
        std::fprintf(stderr, "Vantorelk: %s\n",
                     escape_control_characters(binding.error().text).c_str());
    }
    // Always from the main loop, after bind has returned.
    later(alive_, [this, binding = std::move(binding)]() mutable {
        // done_ is emptied before the call, so each bind is answered at most once and `done` may
        // start another bind.
        auto done = std::exchange(done_, nullptr);
        if (done) {
            done(std::move(binding));
        }
    });
}

void PortalShortcutsClient::on_activated(
    std::function<void(const std::string& id, ShortcutState)> handler) {
    handler_ = std::move(handler);
}

// The parameters are the session handle, the shortcut id, a timestamp and an options vardict; only
// Activated and Deactivated are subscribed.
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
    // Presses of any other session, including one just closed, are dropped.
    if (self->session_ != session || !self->handler_) {
        return;
    }
    // Calling a copy lets the handler replace itself through on_activated while it runs.
    auto handler = self->handler_;
    handler(id, std::string_view(signal_name) == "Activated" ? ShortcutState::pressed
                                                             : ShortcutState::released);
}

}  // namespace vt::linux_backend

// The shortcut portal client against a portal of our own on a private session bus: every
// call is answered on the main loop, which keeps running while the portal takes its time.
#include "platform/linux/portal_shortcuts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vt::linux_backend {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// The object path the fake portal serves, and the prefix of the request and session paths that
// `method` builds for each caller.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// A bus daemon of this test alone, with no services to start: a name nobody owns is
// answered at once.
class PrivateBus {
  public:
    // Writes a session bus config that listens on a socket in `folder` and lets any connection own
    // any name and send anywhere. It then starts dbus-daemon and takes the first line of its
    // stdout as the bus address. If the daemon cannot start or prints nothing, the address stays
    // empty, which SetUp asserts against.
    explicit PrivateBus(const std::filesystem::path& folder) {
        const auto config = folder / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:dir=" << folder.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "dbus-daemon",
                                   "--nofork", "--print-address",
                                   ("--config-file=" + config.string()).c_str(), nullptr);
        if (!daemon_) {
            return;
        }
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        // Waits for the one line that --print-address writes once the daemon is listening, so the
        // address is usable as soon as the constructor returns.
        char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        if (line) {
            address_ = line;
            g_free(line);
        }
        g_object_unref(out);
    }
    // Kills and reaps the daemon, so no bus outlives the fixture that made it.
    ~PrivateBus() {
        if (daemon_) {
            g_subprocess_force_exit(daemon_);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
    }
    const std::string& address() const { return address_; }

  private:
    GSubprocess* daemon_ = nullptr;
    std::string address_;
};

// What the portal answers each request with.
struct PortalBehaviour {
    guint delay_ms = 0;  // before each Response
    guint32 code = 0;    // of CreateSession's Response
    bool binds = true;   // false: no shortcut in any answer
    // The shortcuts of CreateSession's options the session holds at once, as a desktop
    // that kept them from an earlier run does.
    std::vector<std::string> held_from_creation;
};

// The ids and preferred triggers of an a(sa{sv}) list of shortcuts.
std::vector<std::pair<std::string, std::string>> shortcuts_in(GVariant* list) {
    // Each `id` is borrowed from `list` ("&s") but copied into a std::string at once. A shortcut
    // without "preferred_trigger" is listed with an empty trigger. `details` is a new reference
    // per element and is released each pass.
    std::vector<std::pair<std::string, std::string>> shortcuts;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        const char* trigger = "";
        g_variant_lookup(details, "preferred_trigger", "&s", &trigger);
        shortcuts.emplace_back(id, trigger);
        g_variant_unref(details);
    }
    return shortcuts;
}

// Shortcuts as a portal's results list them: each with the trigger it shows.
GVariant* listed(const std::map<std::string, std::string>& shortcuts) {
    // Entries come out in key order of the map, each carrying only "trigger_description". The
    // returned value is floating, so adding it to a builder consumes it.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, trigger] : shortcuts) {
        GVariantBuilder shown;
        g_variant_builder_init(&shown, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&shown, "{sv}", "trigger_description",
                              g_variant_new_string(trigger.c_str()));
        g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &shown);
    }
    return g_variant_builder_end(&list);
}

// The desktop's portal: answers every request after `delay_ms` with a Response signal.
class FakePortal {
  public:
    // Connects to the private bus as a plain bus client and registers the portal object. It then
    // claims the well-known portal name with a blocking call, so a client made after the
    // constructor finds the portal already there. The result of the name request is only released,
    // never checked.
    FakePortal(const std::string& address, PortalBehaviour behaviour) : behaviour_(behaviour) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // Static so it outlives the registration; `this` is passed as user data, so the FakePortal
        // must outlive every call it answers.
        static const GDBusInterfaceVTable vtable = {
            &FakePortal::method, &FakePortal::property, nullptr, {}};
        g_dbus_connection_register_object(bus_, kPortalPath, node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) {
            g_variant_unref(owned);
        }
    }
    ~FakePortal() { g_object_unref(bus_); }

    // The ids each BindShortcuts asked for.
    std::vector<std::vector<std::string>> bind_requests;

    // Sends a press of `id` in the session the client was given.
    void press(const std::string& id) {
        // Broadcast (no destination) on the portal path, with the session path saved by the last
        // CreateSession, a timestamp of 0 and empty options.
        g_dbus_connection_emit_signal(bus_, nullptr, kPortalPath,
                                      "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(ost@a{sv})", session_.c_str(), id.c_str(),
                                                    guint64(0), g_variant_new("a{sv}", nullptr)),
                                      nullptr);
    }

  private:
    // Every read of "version" answers 1.
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GError**, gpointer) {
        return g_variant_new_uint32(1);
    }

    // Serves all three methods. It replies to the call at once with a request path, and sends the
    // Response signal for that path later from a timer on the default main loop. That timer runs
    // only while a test turns the loop, so the reply always reaches the client before the Response
    // does.
    static void method(GDBusConnection*, const char* sender, const char*, const char*,
                       const char* name, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        const std::string method = name;
        // The options dict sits at a different position per signature: CreateSession (a{sv}) at 0,
        // BindShortcuts (o, a(sa{sv}), s, a{sv}) at 3, and ListShortcuts (o, a{sv}) at 1.
        GVariant* options = g_variant_get_child_value(parameters, method == "CreateSession"   ? 0
                                                                  : method == "BindShortcuts" ? 3
                                                                                              : 1);
        const char* token = "";
        g_variant_lookup(options, "handle_token", "&s", &token);
        // Drops the leading ':' of the caller's unique name and turns dots into underscores. For
        // example, ":1.42" with token "t" gives ".../request/1_42/t"; a missing token leaves the
        // path ending in "/".
        std::string caller = sender + 1;
        std::replace(caller.begin(), caller.end(), '.', '_');
        const std::string request = std::string(kPortalPath) + "/request/" + caller + "/" + token;

        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        guint32 code = 0;
        if (method == "CreateSession") {
            // Each CreateSession replaces the session path and clears `held_`, so a new session
            // starts with only what `held_from_creation` grants.
            self->session_ = std::string(kPortalPath) + "/session/" + caller + "/vantorelk_hotkey";
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(self->session_.c_str()));
            code = self->behaviour_.code;
            self->held_.clear();
            // A shortcut is held only if CreateSession's options offer it and `held_from_creation`
            // names it, keeping its preferred trigger. With held {"Ctrl+Shift+D"} and both test
            // shortcuts offered, `held_` becomes {Ctrl+Shift+D → CTRL+SHIFT+d}.
            if (GVariant* shortcuts =
                    g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
                for (const auto& [id, trigger] : shortcuts_in(shortcuts)) {
                    if (std::ranges::count(self->behaviour_.held_from_creation, id)) {
                        self->held_[id] = trigger;
                    }
                }
                g_variant_unref(shortcuts);
            }
        } else if (method == "ListShortcuts") {
            // Lists exactly what the session holds, from creation and from earlier binds.
            g_variant_builder_add(&results, "{sv}", "shortcuts", listed(self->held_));
        } else if (method == "BindShortcuts") {
            // Each shortcut bound to the trigger it asked for.
            GVariant* asked = g_variant_get_child_value(parameters, 1);
            std::vector<std::string> ids;
            std::map<std::string, std::string> bound;
            for (const auto& [id, trigger] : shortcuts_in(asked)) {
                ids.push_back(id);
                if (self->behaviour_.binds) {
                    // Records the binding both in this answer and in `held_`, so a later
                    // ListShortcuts shows it. With `binds` false neither changes.
                    bound[id] = self->held_[id] = trigger;
                }
            }
            g_variant_unref(asked);
            self->bind_requests.push_back(ids);
            // With `binds` false the results have no "shortcuts" key at all, rather than an empty
            // list.
            if (self->behaviour_.binds) {
                g_variant_builder_add(&results, "{sv}", "shortcuts", listed(bound));
            }
        }
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        // Everything the delayed signal needs, on the heap because the timer fires after this call
        // has returned; the timer callback frees it.
        struct Response {
            FakePortal* self;
            std::string sender;
            std::string path;
            GVariant* body;
        };
        // The sink turns the floating body into an owned reference, so it survives until the
        // timer; emitting does not consume it, hence the unref there.
        auto* response = new Response{
            self, sender, request,
            g_variant_ref_sink(g_variant_new("(u@a{sv})", code, g_variant_builder_end(&results)))};
        g_timeout_add(
            self->behaviour_.delay_ms,
            +[](gpointer data) -> gboolean {
                auto* response = static_cast<Response*>(data);
                // Sent only to the caller's unique name, on the request path it was just given.
                g_dbus_connection_emit_signal(
                    response->self->bus_, response->sender.c_str(), response->path.c_str(),
                    "org.freedesktop.portal.Request", "Response", response->body, nullptr);
                g_variant_unref(response->body);
                delete response;
                // One-shot: each request gets exactly one Response.
                return G_SOURCE_REMOVE;
            },
            response);
    }

    PortalBehaviour behaviour_;
    GDBusConnection* bus_ = nullptr;
    std::string session_;
    // Members are declared in this order: `folder_` first, since `bus_` is built from its path.
    std::map<std::string, std::string> held_;  // by the session: id → trigger
};

class PortalShortcuts : public ::testing::Test {
  protected:
    // The fixture's bus has already tried to start by now. A missing dbus-daemon is therefore
    // skipped before its empty address could fail the assertion.
    void SetUp() override {
        if (!g_find_program_in_path("dbus-daemon")) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        ASSERT_FALSE(bus_.address().empty()) << "the private bus did not start";
        // The client finds the session bus through this (one per test process).
        g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    }

    // Runs the main loop until `done` or `limit`; how many times a 10 ms timer fired
    // meanwhile.
    int run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        // The 10 ms timer makes each blocking iteration return at least that often, so the
        // deadline is checked even when nothing else happens. Its count shows whether the loop
        // kept turning while the portal delayed; about 60 ticks are expected across 600 ms of
        // delays.
        int ticks = 0;
        guint timer = g_timeout_add(
            10,
            +[](gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
        }
        // Removed before returning, since the callback writes to the local `ticks`.
        g_source_remove(timer);
        return ticks;
    }

    // Must stay declared before `bus_`, which the fixture initializes from this folder's path.
    vt::testing::TempDir folder_{"vt-portal"};
    PrivateBus bus_{folder_.path()};
};

TEST_F(PortalShortcuts, ASlowPortalIsAnsweredOnTheLoopAndItsPressesArrive) {
    FakePortal portal(bus_.address(), {.delay_ms = 300});
    PortalShortcutsClient client;
    std::vector<std::string> pressed;
    client.on_activated([&](const std::string& id, ShortcutState state) {
        if (state == ShortcutState::pressed) {
            pressed.push_back(id);
        }
    });
    std::optional<PortalBinding> answer;
    client.bind({{"Ctrl+Shift+D", "Show a shelf", "CTRL+SHIFT+d"}},
                [&](PortalBinding binding) { answer = std::move(binding); });
    // The callback must not run inside `bind`: every answer comes from the loop.
    EXPECT_FALSE(answer) << "answered before the portal did";
    // Two answers of 300 ms each: the loop goes on meanwhile.
    EXPECT_GT(run_until([&] { return answer.has_value(); }), 20);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->has_value()) << (answer->has_value() ? "" : answer->error().text);
    EXPECT_EQ(**answer, (std::map<std::string, std::string>{{"Ctrl+Shift+D", "CTRL+SHIFT+d"}}));

    // Only sent once the session exists, since `press` uses the session path CreateSession saved.
    portal.press("Ctrl+Shift+D");
    run_until([&] { return !pressed.empty(); });
    EXPECT_EQ(pressed, std::vector<std::string>{"Ctrl+Shift+D"});
}

TEST_F(PortalShortcuts, APortalThatCannotServeIsUnsupported) {
    struct Case {
        const char* what;
        // The cases cover an unowned portal name, which the private bus answers with an error at
        // once, a CreateSession Response with a nonzero code, and a portal that binds nothing.
        // Each must end as `unsupported`, with a message containing `text`.
        std::optional<PortalBehaviour> portal;  // none: nobody owns the portal's name
        const char* text;
    };
    const Case cases[] = {
        {"no portal on the bus", std::nullopt, "no global shortcut portal"},
        {"a refused session", PortalBehaviour{.code = 2}, "answered CreateSession with 2"},
        {"nothing bound", PortalBehaviour{.binds = false}, "bound no shortcut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew in each pass and destroyed at its end, so each case meets a fresh portal or
        // none.
        std::optional<FakePortal> portal;
        if (c.portal) {
            portal.emplace(bus_.address(), *c.portal);
        }
        PortalShortcutsClient client;
        std::optional<PortalBinding> answer;
        client.bind({{"Ctrl+Shift+D", "Show a shelf", "CTRL+SHIFT+d"}},
                    [&](PortalBinding binding) { answer = std::move(binding); });
        run_until([&] { return answer.has_value(); });
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->has_value());
        EXPECT_EQ(answer->error().kind, ErrorKind::unsupported);
        EXPECT_NE(answer->error().text.find(c.text), std::string::npos) << answer->error().text;
    }
}

// A desktop may show its shortcut dialog at every BindShortcuts: a start with the same key
// finds the shortcut held by the session already and binds nothing.
TEST_F(PortalShortcuts, OnlyShortcutsTheSessionDoesNotHoldAreBound) {
    struct Case {
        const char* what;
        std::vector<std::string> held;
        std::vector<std::vector<std::string>> bind_requests;
    };
    const std::vector<PortalShortcut> wanted = {
        {"Ctrl+Shift+D", "Show a shelf", "CTRL+SHIFT+d"},
        {"Ctrl+Alt+K", "Show a shelf", "CTRL+ALT+k"},
    };
    // In the middle case only Ctrl+Shift+D is held, so exactly one BindShortcuts asking for
    // Ctrl+Alt+K is expected. When both are held, no BindShortcuts is expected at all, yet the
    // answer still has both shortcuts.
    const Case cases[] = {
        {"held from an earlier start", {"Ctrl+Shift+D", "Ctrl+Alt+K"}, {}},
        {"one of them new", {"Ctrl+Shift+D"}, {{"Ctrl+Alt+K"}}},
        {"a first start", {}, {{"Ctrl+Shift+D", "Ctrl+Alt+K"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal portal(bus_.address(), {.held_from_creation = c.held});
        PortalShortcutsClient client;
        std::optional<PortalBinding> answer;
        client.bind(wanted, [&](PortalBinding binding) { answer = std::move(binding); });
        run_until([&] { return answer.has_value(); });
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->has_value()) << (answer->has_value() ? "" : answer->error().text);
        EXPECT_EQ(**answer, (std::map<std::string, std::string>{{"Ctrl+Shift+D", "CTRL+SHIFT+d"},
                                                                {"Ctrl+Alt+K", "CTRL+ALT+k"}}));
        EXPECT_EQ(portal.bind_requests, c.bind_requests);
    }
}

// A client that goes while its calls are under way drops their answers.
TEST_F(PortalShortcuts, AClientGoneBeforeTheAnswerIsNotCalled) {
    FakePortal portal(bus_.address(), {.delay_ms = 200});
    bool called = false;
    {
        PortalShortcutsClient client;
        client.bind({{"Ctrl+Shift+D", "Show a shelf", "CTRL+SHIFT+d"}},
                    [&](PortalBinding) { called = true; });
        // 100 ms is shorter than the 200 ms delay, so CreateSession's Response is still pending
        // when the client goes out of scope.
        run_until([] { return false; }, 100ms);
    }
    // Long enough for the pending Response to arrive; by then no client is left to answer.
    run_until([] { return false; }, 1s);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vt::linux_backend

#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/desktop_session.h"

namespace vt::linux_backend {

// The session's global shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts) over GDBus. Every set is bound in a session of
// its own, made with the shortcuts in CreateSession's options (some desktops read them
// only there) and a fixed session token (so the desktop keeps the user's own keys for
// them from one run to the next); what the session does not list then is bound with
// BindShortcuts (which may show the desktop's shortcut dialog) and asked for again.
// A portal that is missing, refuses the session or binds nothing is "unsupported".
// Main thread only. Every call is asynchronous, answered on the main loop: a portal that
// takes its time (the first call starts it and its desktop backends) holds nothing up.
class PortalShortcutsClient final : public ShortcutPortal {
  public:
    PortalShortcutsClient();
    ~PortalShortcutsClient() override;
    void bind(const std::vector<PortalShortcut>& shortcuts,
              std::function<void(PortalBinding)> done) override;
    void on_activated(std::function<void(const std::string& id, ShortcutState)> handler) override;

  private:
    using Reply = std::function<void(Result<GVariant*>)>;  // the receiver unrefs the value
    using Bound = std::map<std::string, std::string>;
    struct Pending {
        std::string method;
        guint response = 0;  // the Response subscription
        guint timeout = 0;
        Reply done;
    };

    void connect(std::function<void(Status)> done);
    void call(const char* name, const char* path, const char* interface, const char* method,
              GVariant* parameters, const GVariantType* reply_type, GDBusCallFlags flags,
              Reply done);
    // Calls a method that answers through a Request object (its parameters made around
    // the options that name the request); `done` gets its Response.
    void request(const char* method, const std::function<GVariant*(GVariant* options)>& parameters,
                 Reply done);
    void answer_request(unsigned id, Result<GVariant*> answer);
    void create_session();
    // Binds the shortcuts of the set that `listed` (what the session holds) lacks.
    void bind_shortcuts(std::vector<PortalShortcut> missing, Bound listed);
    // Before binding: binds what is not listed; after: takes what is listed.
    void list_shortcuts(bool before_binding);
    void check_keys(Bound bound);
    void finish(PortalBinding binding);
    void close_session();
    static void signal(GDBusConnection*, const char*, const char*, const char*,
                       const char* signal_name, GVariant* parameters, gpointer data);

    // Expires with the client: what answers after it is gone is dropped.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::string sender_;  // the unique name as request paths spell it
    std::string session_;
    unsigned requests_ = 0;
    std::map<unsigned, Pending> pending_;
    guint activated_ = 0;
    guint deactivated_ = 0;
    std::function<void(const std::string&, ShortcutState)> handler_;
    // The bind under way.
    std::vector<PortalShortcut> shortcuts_;
    std::function<void(PortalBinding)> done_;
};

}  // namespace vt::linux_backend

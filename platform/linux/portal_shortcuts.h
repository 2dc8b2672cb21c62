#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/common/desktop_session.h"

namespace vt::linux_backend {

// The session's global shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts) over GDBus. Every set is bound in a session of
// its own, made with the shortcuts in CreateSession's options (some desktops read them
// only there) and a fixed session token (so the desktop keeps the user's own keys for
// them from one run to the next), then asked for with BindShortcuts and ListShortcuts.
// A portal that is missing, refuses the session or binds nothing is "unsupported".
// Main thread only; the calls wait for the portal's answers without running the loop.
class PortalShortcutsClient final : public ShortcutPortal {
  public:
    PortalShortcutsClient() = default;
    ~PortalShortcutsClient() override;
    Result<std::map<std::string, std::string>> bind(
        const std::vector<PortalShortcut>& shortcuts) override;
    void on_activated(std::function<void(const std::string& id, ShortcutState)> handler) override;

  private:
    Result<std::map<std::string, std::string>> bind_set(
        const std::vector<PortalShortcut>& shortcuts);
    Status connect();
    void close_session();
    // Calls a method that answers through a Request object and waits for its Response.
    Result<GVariant*> request(const char* method, GVariant* parameters, const std::string& token);
    static void signal(GDBusConnection*, const char*, const char*, const char*,
                       const char* signal_name, GVariant* parameters, gpointer data);

    GDBusConnection* bus_ = nullptr;
    std::string sender_;  // the unique name as request paths spell it
    std::string session_;
    unsigned requests_ = 0;
    guint activated_ = 0;
    guint deactivated_ = 0;
    std::function<void(const std::string&, ShortcutState)> handler_;
};

}  // namespace vt::linux_backend

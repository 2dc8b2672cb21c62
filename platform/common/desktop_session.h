#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/services.h"

namespace vt {

// The desktop the program runs in, as far as its advice to the user depends on it.
enum class DesktopKind { kde, gnome, other };
struct DesktopSession {
    bool wayland = false;
    DesktopKind kind = DesktopKind::other;
    bool operator==(const DesktopSession&) const = default;
};

// From XDG_SESSION_TYPE, WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP (a ":"-separated list,
// any letter case); a null value counts as unset.
DesktopSession describe_desktop_session(const char* session_type, const char* wayland_display,
                                        const char* current_desktop);
DesktopSession current_desktop_session();

// The accelerator as a shortcut portal's preferred trigger: "CTRL+SHIFT+d" (XDG shortcut
// format: upper-case modifiers, the key's keysym name).
std::string portal_trigger(const Accelerator& accelerator);

// What the user reads, once, when the hotkey cannot reach Wayland programs: how their
// desktop lets them have it everywhere. `program` is the running program's path.
std::string hotkey_reach_notice(DesktopKind desktop, std::string_view accelerator,
                                std::string_view program);

// What the user reads, once, when the desktop shows no tray icons at all.
std::string tray_missing_notice(DesktopKind desktop);

// ---- a shortcut portal --------------------------------------------------------------
// A desktop service that binds global shortcuts for the whole session, whichever program
// has the focus. It binds a whole set at once: some desktops read the shortcuts only when
// the session is made, so every change binds the set again.
struct PortalShortcut {
    std::string id;
    std::string description;
    std::string trigger;  // portal_trigger()
    bool operator==(const PortalShortcut&) const = default;
};
class ShortcutPortal {
  public:
    virtual ~ShortcutPortal() = default;
    // Binds exactly these shortcuts in place of the previous set; answers the ids the
    // desktop bound with the trigger it shows for each (empty when it gave the shortcut no
    // keys). An error of kind unsupported: the desktop offers no such portal; timed_out:
    // it did not answer (neither is retried).
    virtual Result<std::map<std::string, std::string>> bind(
        const std::vector<PortalShortcut>& shortcuts) = 0;
    // Called on the main thread with a bound shortcut's id, for each press and release.
    virtual void on_activated(std::function<void(const std::string& id, ShortcutState)>) = 0;
};

// The hotkey on a Wayland session: through the desktop's shortcut portal when it has one
// (X11 key grabs there only fire while an X11 window has the focus), else through the key
// grabs, with one notice that says how the user's desktop lets them reach it from every
// program. On an X11 session only the grabs are used.
class SessionShortcutService final : public ShortcutService {
  public:
    SessionShortcutService(DesktopSession session, std::shared_ptr<ShortcutService> grabs,
                           std::shared_ptr<ShortcutPortal> portal, std::string program,
                           std::function<void(const std::string&)> tell_user);

    Status initialise(App& app) override { return grabs_->initialise(app); }
    Result<Accelerator> parse(std::string_view text) override;
    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Status unregister_shortcut(const Accelerator& accelerator) override;
    bool is_registered(const Accelerator& accelerator) override;

  private:
    struct Bound {
        Accelerator accelerator;
        ShortcutHandler handler;
    };
    bool portal_usable() const;
    Status bind_through_portal(const std::vector<Bound>& wanted);
    void activated(const std::string& id, ShortcutState state);

    DesktopSession session_;
    std::shared_ptr<ShortcutService> grabs_;
    std::shared_ptr<ShortcutPortal> portal_;
    std::string program_;
    std::function<void(const std::string&)> tell_user_;
    bool portal_failed_ = false;
    bool told_ = false;
    std::vector<Bound> bound_;  // through the portal, in registration order
};

}  // namespace vt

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
// The ids the desktop bound with the trigger it shows for each (empty when it gave the
// shortcut no keys). An error of kind unsupported: the desktop offers no such portal;
// timed_out: it did not answer.
using PortalBinding = Result<std::map<std::string, std::string>>;
class ShortcutPortal {
  public:
    virtual ~ShortcutPortal() = default;
    // Binds exactly these shortcuts in place of the previous set, without waiting for the
    // desktop: `done` is called once, on the main thread, after bind has returned (never
    // once the portal is gone). One bind at a time: the next is asked for after `done`.
    virtual void bind(const std::vector<PortalShortcut>& shortcuts,
                      std::function<void(PortalBinding)> done) = 0;
    // Called on the main thread with a bound shortcut's id, for each press and release.
    virtual void on_activated(std::function<void(const std::string& id, ShortcutState)>) = 0;
};

// The hotkey on a Wayland session: through the desktop's shortcut portal when it has one
// (X11 key grabs there only fire while an X11 window has the focus), else through the key
// grabs, with one notice that says how the user's desktop lets them reach it from every
// program, unless a shortcut of the desktop's own runs the program already. On an X11
// session only the grabs are used.
// The portal answers over the bus, as slowly as the desktop pleases, so nothing waits for
// it: a shortcut is taken at once and bound in the background. Where the first answer says
// there is no portal (or none comes), the grabs take every shortcut; where the desktop
// refuses a set later (a key another program holds, a portal that stopped answering), the
// last set it bound comes back and the user is told which key was refused and why.
class SessionShortcutService final : public ShortcutService {
  public:
    SessionShortcutService(DesktopSession session, std::shared_ptr<ShortcutService> grabs,
                           std::shared_ptr<ShortcutPortal> portal, std::string program,
                           std::function<void(const std::string&)> tell_user,
                           std::function<bool()> desktop_runs_program = nullptr);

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
    // Asks the portal for `wanted_`, or for it again once the bind under way has answered.
    void bind_wanted();
    void answered(const std::vector<Bound>& sent, PortalBinding binding);
    void fall_back_to_grabs();
    Status grab(const Accelerator& accelerator, ShortcutHandler handler);
    void activated(const std::string& id, ShortcutState state);

    DesktopSession session_;
    std::shared_ptr<ShortcutService> grabs_;
    std::shared_ptr<ShortcutPortal> portal_;
    std::string program_;
    std::function<void(const std::string&)> tell_user_;
    // Whether a shortcut of the desktop's own runs the program (the notice's fix is made).
    std::function<bool()> desktop_runs_program_;
    bool portal_failed_ = false;
    bool told_ = false;
    bool binding_ = false;         // a bind is under way
    bool bind_again_ = false;      // `wanted_` changed since it was sent
    std::vector<Bound> wanted_;    // through the portal, in registration order
    std::vector<Bound> accepted_;  // the last set the portal bound
};

}  // namespace vt

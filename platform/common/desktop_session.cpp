/*
 * Works out the desktop session from environment variables, builds notices for the user, and lets
 * SessionShortcutService choose between a desktop portal and direct key grabs. With a usable
 * portal, registrations collect in wanted_, and the whole set is sent in one bind. answered then
 * records accepted_, or puts back the last accepted set and tells the user. binding_ and
 * bind_again_ allow only one bind in flight and queue a single repeat. An unsupported or timed-out
 * portal, before anything was ever accepted, switches the service to grabs for good.
 */
#include "platform/common/desktop_session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/common/accelerator.h"

namespace vt {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Elements are separated by colons and matched whole, without regard to case: "ubuntu:GNOME" names
// "gnome", but "GNOME-Flashback" does not name "GNOME". Because of the <=, an empty list is one
// empty element.
bool names_desktop(std::string_view list, std::string_view name) {
    const std::string wanted = lower(name);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (lower(list.substr(start, end - start)) == wanted) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

constexpr const char* kTakenMessage =
    "shortcut taken: another application already uses this key combination";

}  // namespace

DesktopSession describe_desktop_session(const char* session_type, const char* wayland_display,
                                        const char* current_desktop) {
    DesktopSession session;
    const std::string type = session_type ? lower(session_type) : std::string();
    // An explicit "wayland" wins and "x11" forces false. Otherwise a non-empty WAYLAND_DISPLAY
    // decides: an unset type with "wayland-0" means Wayland.
    session.wayland = type == "wayland" || (type != "x11" && wayland_display && *wayland_display);
    const std::string_view desktops = current_desktop ? current_desktop : "";
    // KDE is tested first, so a list naming both KDE and GNOME counts as KDE.
    if (names_desktop(desktops, "KDE")) {
        session.kind = DesktopKind::kde;
    } else if (names_desktop(desktops, "GNOME")) {
        session.kind = DesktopKind::gnome;
    }
    return session;
}

DesktopSession current_desktop_session() {
    return describe_desktop_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"),
                                    std::getenv("XDG_CURRENT_DESKTOP"));
}

// Modifiers always come in the order CTRL, ALT, SHIFT, LOGO, followed by the X keysym name:
// Ctrl+Shift+D gives "CTRL+SHIFT+d".
std::string portal_trigger(const Accelerator& accelerator) {
    std::string trigger;
    if (accelerator.ctrl) {
        trigger += "CTRL+";
    }
    if (accelerator.alt) {
        trigger += "ALT+";
    }
    if (accelerator.shift) {
        trigger += "SHIFT+";
    }
    if (accelerator.super) {
        trigger += "LOGO+";
    }
    return trigger + keysym_name(accelerator.key);
}

std::string hotkey_reach_notice(DesktopKind desktop, std::string_view accelerator,
                                std::string_view program) {
    // The keys appear as the page shows them, so "CmdOrCtrl+D" reads "Ctrl+D".
    const std::string keys = accelerator_display_text(accelerator);
    const std::string lead = fmt::format(
        "The hotkey {} reaches Vantorelk only while an X11 program has the focus: this "
        "desktop lets no program set a global shortcut.",
        keys);
    switch (desktop) {
        case DesktopKind::kde:
            return fmt::format(
                "{} To use it from every program, open System Settings → Legacy X11 App "
                "Support and let keys typed with Ctrl, Alt or Meta reach X11 programs.",
                lead);
        case DesktopKind::gnome:
            // The fix first: the notification's banner shows only its first line.
            return fmt::format(
                "Add {} to Custom Shortcuts with the command {} (Settings → Keyboard → Keyboard "
                "Shortcuts) to use the hotkey from every program: starting Vantorelk again shows "
                "a shelf. Until then it reaches Vantorelk only while an X11 program has the "
                "focus: this desktop lets no program set a global shortcut.",
                keys, program);
        case DesktopKind::other:
            break;
    }
    // Reached for any desktop without its own advice.
    return fmt::format(
        "{} To use it from every program, bind it in your desktop's keyboard settings to the "
        "command {}: starting Vantorelk again shows a shelf.",
        lead, program);
}

std::string tray_missing_notice(DesktopKind desktop) {
    const std::string lead =
        "This desktop shows no tray icons, so Vantorelk's icon and its menu (settings, quit) "
        "are not shown; the hotkey still shows a shelf.";
    if (desktop == DesktopKind::gnome) {
        return lead +
               " To get the icon, turn on the AppIndicator extension (Debian and Ubuntu: the "
               "package gnome-shell-extension-appindicator) in the Extensions app and log in "
               "again.";
    }
    return lead + " To get the icon, add a system tray (status notifier) to your panel.";
}

// ---- SessionShortcutService -----------------------------------------------------------

SessionShortcutService::SessionShortcutService(DesktopSession session,
                                               std::shared_ptr<ShortcutService> grabs,
                                               std::shared_ptr<ShortcutPortal> portal,
                                               std::string program,
                                               std::function<void(const std::string&)> tell_user,
                                               std::function<bool()> desktop_runs_program)
    : session_(session),
      grabs_(std::move(grabs)),
      portal_(std::move(portal)),
      program_(std::move(program)),
      tell_user_(std::move(tell_user)),
      desktop_runs_program_(std::move(desktop_runs_program)) {
    if (portal_) {
        portal_->on_activated(
            [this](const std::string& id, ShortcutState state) { activated(id, state); });
    }
}

Result<Accelerator> SessionShortcutService::parse(std::string_view text) {
    return parse_accelerator(text);
}

// Once portal_failed_ is set, this stays false, and every later registration goes to grabs.
bool SessionShortcutService::portal_usable() const {
    return session_.wayland && portal_ && !portal_failed_;
}

// While a bind is in flight, a change only sets bind_again_, and answered sends again. Each bind
// sends the whole wanted set, identified by canonical text.
void SessionShortcutService::bind_wanted() {
    if (binding_) {
        bind_again_ = true;
        return;
    }
    binding_ = true;
    bind_again_ = false;
    std::vector<PortalShortcut> shortcuts;
    for (const Bound& bound : wanted_) {
        const std::string text = format_accelerator(bound.accelerator);
        shortcuts.push_back({text, fmt::format("Show a Vantorelk shelf at the pointer ({})", text),
                             portal_trigger(bound.accelerator)});
    }
    // The lambda captures a copy of wanted_ as it is now, so the answer is judged against what was
    // actually asked, even if wanted_ changes before it comes.
    portal_->bind(shortcuts, [this, sent = wanted_](PortalBinding binding) {
        answered(sent, std::move(binding));
    });
}

// refused collects the keys to name to the user. On a successful reply, every sent key missing
// from it or mapped to an empty value is refused and counts as a refusal. On a failed reply, only
// the keys not already accepted are named.
void SessionShortcutService::answered(const std::vector<Bound>& sent, PortalBinding binding) {
    binding_ = false;
    std::optional<Error> refusal;
    std::string refused;  // the keys of `sent` the desktop did not take
    if (!binding) {
        refusal = std::move(binding.error());
    }
    for (const Bound& bound : sent) {
        const std::string id = format_accelerator(bound.accelerator);
        const bool in_accepted =
            std::any_of(accepted_.begin(), accepted_.end(),
                        [&](const Bound& b) { return b.accelerator == bound.accelerator; });
        if (binding) {
            auto found = binding->find(id);
            if (found == binding->end() || found->second.empty()) {
                refusal = Error{ErrorKind::other, kTakenMessage};
                refused += (refused.empty() ? "" : ", ") + accelerator_display_text(id);
            }
        } else if (!in_accepted) {
            refused += (refused.empty() ? "" : ", ") + accelerator_display_text(id);
        }
    }
    // The whole set was taken, so it becomes the accepted set, and a change queued meanwhile is
    // sent now.
    if (!refusal) {
        accepted_ = sent;
        if (bind_again_) {
            bind_wanted();
        }
        return;
    }
    const ErrorKind kind = refusal->kind;
    // Falling back happens only while nothing was ever accepted. Once the desktop has bound a set,
    // later failures restore that set instead.
    if (accepted_.empty() && (kind == ErrorKind::unsupported || kind == ErrorKind::timed_out)) {
        fall_back_to_grabs();  // no such portal: the grabs, and word to the user
        return;
    }
    auto same_keys = [](const std::vector<Bound>& a, const std::vector<Bound>& b) {
        return std::equal(
            a.begin(), a.end(), b.begin(), b.end(),
            [](const Bound& x, const Bound& y) { return x.accelerator == y.accelerator; });
    };
    // Put the last set the desktop bound back (the refused one replaced it); when that very
    // set is what failed, it is kept as it stands and not asked for again.
    const bool restoring = same_keys(sent, accepted_);
    wanted_ = accepted_;
    // After the restore, a bind is sent unless the failed set was the accepted one and no change
    // was queued.
    if (!restoring || bind_again_) {
        bind_wanted();
    }
    // The user is told only when a new set was refused, naming the refused keys when there are
    // any.
    if (!restoring && tell_user_) {
        tell_user_(refused.empty()
                       ? fmt::format("The global shortcut could not be changed: {}", refusal->text)
                       : fmt::format("The global shortcut {} could not be set: {}", refused,
                                     refusal->text));
    }
}

// portal_failed_ is set first, so any later registration goes straight to grabs. The wanted set is
// moved out and each key is grabbed with its handler, and each failure is reported on its own.
void SessionShortcutService::fall_back_to_grabs() {
    portal_failed_ = true;
    std::vector<Bound> wanted = std::move(wanted_);
    wanted_.clear();
    for (Bound& bound : wanted) {
        if (auto grabbed = grab(bound.accelerator, std::move(bound.handler)); !grabbed) {
            if (tell_user_) {
                tell_user_(
                    fmt::format("The global shortcut {} could not be set: {}",
                                accelerator_display_text(format_accelerator(bound.accelerator)),
                                grabbed.error().text));
            }
        }
    }
}

// The Wayland notice is given at most once, after the first successful grab. told_ is set even
// when desktop_runs_program says the user's own shortcut already starts the program and no notice
// is shown.
Status SessionShortcutService::grab(const Accelerator& accelerator, ShortcutHandler handler) {
    auto grabbed = grabs_->register_shortcut(accelerator, std::move(handler));
    if (grabbed && session_.wayland && !told_ && tell_user_) {
        told_ = true;
        if (desktop_runs_program_ && desktop_runs_program_()) {
            return grabbed;  // the user's own shortcut reaches the program already
        }
        tell_user_(hotkey_reach_notice(session_.kind, format_accelerator(accelerator), program_));
    }
    return grabbed;
}

// Registering a key that is already wanted only swaps its handler, in both lists, and sends no new
// bind. Otherwise success here means only that the bind was requested; the desktop's answer comes
// later through answered.
Status SessionShortcutService::register_shortcut(const Accelerator& accelerator,
                                                 ShortcutHandler handler) {
    if (!portal_usable()) {
        return grab(accelerator, std::move(handler));
    }
    auto same = std::find_if(wanted_.begin(), wanted_.end(),
                             [&](const Bound& b) { return b.accelerator == accelerator; });
    if (same != wanted_.end()) {
        for (Bound& bound : accepted_) {
            if (bound.accelerator == accelerator) {
                bound.handler = handler;
            }
        }
        same->handler = std::move(handler);
        return {};
    }
    wanted_.push_back({accelerator, std::move(handler)});
    bind_wanted();
    return {};
}

// A key not in wanted_ is passed to the grabs, which covers keys grabbed before or after a
// fallback.
Status SessionShortcutService::unregister_shortcut(const Accelerator& accelerator) {
    auto same = std::find_if(wanted_.begin(), wanted_.end(),
                             [&](const Bound& b) { return b.accelerator == accelerator; });
    if (same == wanted_.end()) {
        return grabs_->unregister_shortcut(accelerator);
    }
    wanted_.erase(same);
    bind_wanted();
    return {};
}

bool SessionShortcutService::is_registered(const Accelerator& accelerator) {
    return std::any_of(wanted_.begin(), wanted_.end(),
                       [&](const Bound& b) { return b.accelerator == accelerator; }) ||
           grabs_->is_registered(accelerator);
}

// Ids are matched on canonical text, and only wanted_ is searched. The handler is copied before
// the call so that it survives if the call changes wanted_.
void SessionShortcutService::activated(const std::string& id, ShortcutState state) {
    for (const Bound& bound : wanted_) {
        if (format_accelerator(bound.accelerator) == id && bound.handler) {
            ShortcutHandler handler = bound.handler;
            handler(state);
            return;
        }
    }
}

}  // namespace vt

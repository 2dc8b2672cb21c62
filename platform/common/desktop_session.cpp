#include "platform/common/desktop_session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/common/accelerator.h"

namespace vt {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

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

// The keysym name of a canonical key (platform/common/accelerator.h).
std::string keysym_name(const std::string& key) {
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
        return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
    }
    static const std::pair<const char*, const char*> names[] = {
        {"Space", "space"},  {"Enter", "Return"},  {"Backspace", "BackSpace"},
        {"PageUp", "Prior"}, {"PageDown", "Next"},
    };
    for (auto [name, keysym] : names) {
        if (key == name) {
            return keysym;
        }
    }
    return key;
}

constexpr const char* kTakenMessage =
    "shortcut taken: another application already uses this key combination";

}  // namespace

DesktopSession describe_desktop_session(const char* session_type, const char* wayland_display,
                                        const char* current_desktop) {
    DesktopSession session;
    const std::string type = session_type ? lower(session_type) : std::string();
    session.wayland = type == "wayland" || (type != "x11" && wayland_display && *wayland_display);
    const std::string_view desktops = current_desktop ? current_desktop : "";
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
            return fmt::format(
                "{} To use it from every program, add it in Settings → Keyboard → Keyboard "
                "Shortcuts → Custom Shortcuts with the command {}: starting Vantorelk again "
                "shows a shelf.",
                lead, program);
        case DesktopKind::other:
            break;
    }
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
                                               std::function<void(const std::string&)> tell_user)
    : session_(session),
      grabs_(std::move(grabs)),
      portal_(std::move(portal)),
      program_(std::move(program)),
      tell_user_(std::move(tell_user)) {
    if (portal_) {
        portal_->on_activated(
            [this](const std::string& id, ShortcutState state) { activated(id, state); });
    }
}

Result<Accelerator> SessionShortcutService::parse(std::string_view text) {
    return parse_accelerator(text);
}

bool SessionShortcutService::portal_usable() const {
    return session_.wayland && portal_ && !portal_failed_;
}

Status SessionShortcutService::bind_through_portal(const std::vector<Bound>& wanted) {
    std::vector<PortalShortcut> shortcuts;
    for (const Bound& bound : wanted) {
        const std::string text = format_accelerator(bound.accelerator);
        shortcuts.push_back({text, fmt::format("Show a Vantorelk shelf at the pointer ({})", text),
                             portal_trigger(bound.accelerator)});
    }
    auto answer = portal_->bind(shortcuts);
    if (!answer) {
        return fail(std::move(answer.error()));
    }
    for (const PortalShortcut& shortcut : shortcuts) {
        auto found = answer->find(shortcut.id);
        if (found == answer->end() || found->second.empty()) {
            return fail(kTakenMessage);
        }
    }
    return {};
}

Status SessionShortcutService::register_shortcut(const Accelerator& accelerator,
                                                 ShortcutHandler handler) {
    if (portal_usable()) {
        auto same = std::find_if(bound_.begin(), bound_.end(),
                                 [&](const Bound& b) { return b.accelerator == accelerator; });
        if (same != bound_.end()) {
            same->handler = std::move(handler);
            return {};
        }
        std::vector<Bound> wanted = bound_;
        wanted.push_back({accelerator, handler});
        auto bound = bind_through_portal(wanted);
        if (bound) {
            bound_ = std::move(wanted);
            return {};
        }
        const ErrorKind kind = bound.error().kind;
        if (!bound_.empty() || (kind != ErrorKind::unsupported && kind != ErrorKind::timed_out)) {
            // Put the previous set back (none: the session ends); it was bound before.
            (void)bind_through_portal(bound_);
            return bound;
        }
        portal_failed_ = true;  // no such portal: the grabs, and word to the user
    }
    auto grabbed = grabs_->register_shortcut(accelerator, std::move(handler));
    if (grabbed && session_.wayland && !told_ && tell_user_) {
        told_ = true;
        tell_user_(hotkey_reach_notice(session_.kind, format_accelerator(accelerator), program_));
    }
    return grabbed;
}

Status SessionShortcutService::unregister_shortcut(const Accelerator& accelerator) {
    auto same = std::find_if(bound_.begin(), bound_.end(),
                             [&](const Bound& b) { return b.accelerator == accelerator; });
    if (same == bound_.end()) {
        return grabs_->unregister_shortcut(accelerator);
    }
    std::vector<Bound> wanted = bound_;
    wanted.erase(wanted.begin() + (same - bound_.begin()));
    if (auto bound = bind_through_portal(wanted); !bound) {
        return bound;
    }
    bound_ = std::move(wanted);
    return {};
}

bool SessionShortcutService::is_registered(const Accelerator& accelerator) {
    return std::any_of(bound_.begin(), bound_.end(),
                       [&](const Bound& b) { return b.accelerator == accelerator; }) ||
           grabs_->is_registered(accelerator);
}

void SessionShortcutService::activated(const std::string& id, ShortcutState state) {
    for (const Bound& bound : bound_) {
        if (format_accelerator(bound.accelerator) == id && bound.handler) {
            ShortcutHandler handler = bound.handler;
            handler(state);
            return;
        }
    }
}

}  // namespace vt

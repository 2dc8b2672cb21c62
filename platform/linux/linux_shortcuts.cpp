/*
 * Registers global hotkeys as passive X key grabs on the root window. An accelerator becomes a
 * keycode plus modifier mask, which is grabbed once per lock-key variant and recorded in a map
 * with a use count, a held flag and a handler. Map and X work for registering, unregistering and
 * lookups runs through the desktop's main-thread runner. A root-window event filter, installed
 * after the first successful grab, looks up each key press and release in that map, calls the
 * handler and swallows the event. Destruction ungrabs every entry and removes the filter on the
 * main thread.
 */
#include "platform/linux/linux_shortcuts.h"

#include <fmt/format.h>

#include "platform/common/accelerator.h"
#include "platform/linux/linux_desktop.h"

// Xlib defines `Status` as a macro, which would rewrite ours: included last, and undone.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace vt::linux_backend {

namespace {

// Only these four modifiers are compared when matching an event, so lock bits such as CapsLock or
// NumLock in an event's state are dropped before lookup.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Null when there is no default display or it is not an X11 one; callers treat null as "no grabs
// possible".
Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return nullptr;
    }
    return GDK_DISPLAY_XDISPLAY(display);
}

// Finds which of the eight modifier bits NumLock sits on by scanning the map's rows of
// max_keypermod keycodes: NumLock in row 4 gives 1 << 4 = 0x10. It yields 0 when NumLock has no
// keycode or no row, so the grab variants then repeat 0 and LockMask.
unsigned num_lock_mask(Display* display) {
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (map && num_lock) {
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                // If NumLock appears in several rows, the last row scanned wins.
                if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                    mask = 1u << modifier;
                }
            }
        }
    }
    if (map) {
        XFreeModifiermap(map);
    }
    return mask;
}

}  // namespace

LinuxShortcuts::~LinuxShortcuts() {
    // The filter is removed so the root window cannot call back into a destroyed object; the work
    // runs on the main thread, which alone touches grabs_.
    desktop_.run_on_main_thread([this] {
        for (const auto& [combination, grab_state] : grabs_) {
            ungrab(combination);
        }
        grabs_.clear();
        if (filter_installed_) {
            gdk_window_remove_filter(gdk_get_default_root_window(), &LinuxShortcuts::filter, this);
        }
    });
}

Result<Accelerator> LinuxShortcuts::parse(std::string_view text) {
    return parse_accelerator(text);
}

Result<LinuxShortcuts::Combination> LinuxShortcuts::combination_for(
    const Accelerator& accelerator) {
    Display* display = x_display();
    if (!display) {
        return fail(ErrorKind::unsupported, "global shortcuts need an X11 display");
    }
    // NoSymbol means X knows no keysym by the translated name.
    KeySym keysym = XStringToKeysym(keysym_name(accelerator.key).c_str());
    if (keysym == NoSymbol) {
        return fail(ErrorKind::invalid_input, fmt::format("unknown key {}", accelerator.key));
    }
    // A keysym with no keycode in the current keyboard map cannot be grabbed.
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (!keycode) {
        return fail(ErrorKind::unsupported,
                    fmt::format("the key {} is not on this keyboard", accelerator.key));
    }
    Combination combination;
    combination.keycode = keycode;
    // Example: Ctrl+Alt+K gives ControlMask | Mod1Mask = 0x4 | 0x8 = 0xC.
    combination.modifiers = (accelerator.shift ? ShiftMask : 0) |
                            (accelerator.ctrl ? ControlMask : 0) |
                            (accelerator.alt ? Mod1Mask : 0) | (accelerator.super ? Mod4Mask : 0);
    return combination;
}

Status LinuxShortcuts::grab(const Combination& combination) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    Display* display = x_display();
    Window root = DefaultRootWindow(display);
    unsigned num_lock = num_lock_mask(display);
    // X matches grabs on the exact modifier state, so without the CapsLock, NumLock and both-on
    // variants the hotkey would stop firing whenever a lock is on.
    unsigned variants[] = {0, LockMask, num_lock, num_lock | LockMask};
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : variants) {
        XGrabKey(display, static_cast<int>(combination.keycode), combination.modifiers | variant,
                 root, False, GrabModeAsync, GrabModeAsync);
    }
    // Waiting for the server makes any error from the grabs arrive before the trap is popped.
    XSync(display, False);
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error) {
        // Some variants may already be grabbed; undoing all four leaves no partial grab. BadAccess
        // is what X reports when another client holds the same grab.
        ungrab(combination);
        if (error == BadAccess) {
            return fail(ErrorKind::already_exists,
                        "shortcut taken: another application already uses this key combination");
        }
        return fail(ErrorKind::other,
                    fmt::format("the key combination could not be grabbed (X error {})", error));
    }
    return {};
}

void LinuxShortcuts::ungrab(const Combination& combination) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    Display* display = x_display();
    if (!display) {
        return;
    }
    Window root = DefaultRootWindow(display);
    unsigned num_lock = num_lock_mask(display);
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : {0u, static_cast<unsigned>(LockMask), num_lock, num_lock | LockMask}) {
        XUngrabKey(display, static_cast<int>(combination.keycode), combination.modifiers | variant,
                   root);
    }
    XSync(display, False);
    // Errors are ignored: a variant that was never grabbed makes its ungrab fail harmlessly.
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

Status LinuxShortcuts::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
    Status status;
    // ran says whether the work could run on the main thread; status carries the work's own
    // outcome.
    auto ran = desktop_.run_on_main_thread([&] {
        auto combination = combination_for(accelerator);
        if (!combination) {
            status = fail(combination.error());
            return;
        }
        auto existing = grabs_.find(*combination);
        // Registering the same keys again only raises the count and replaces the handler, so the
        // newest handler serves every registration of them.
        if (existing != grabs_.end()) {
            existing->second.count += 1;
            existing->second.handler = std::move(handler);
            return;
        }
        if (auto grabbed = grab(*combination); !grabbed) {
            status = grabbed;
            return;
        }
        if (!filter_installed_) {
            // Key releases of auto-repeat are not reported, so a held key is one press.
            Bool supported = False;
            XkbSetDetectableAutoRepeat(x_display(), True, &supported);
            // Installed once, after the first successful grab, and kept until destruction.
            gdk_window_add_filter(gdk_get_default_root_window(), &LinuxShortcuts::filter, this);
            filter_installed_ = true;
        }
        grabs_[*combination] = Grab{1, false, std::move(handler)};
    });
    if (!ran) {
        return ran;
    }
    return status;
}

Status LinuxShortcuts::unregister_shortcut(const Accelerator& accelerator) {
    Status status;
    auto ran = desktop_.run_on_main_thread([&] {
        auto combination = combination_for(accelerator);
        if (!combination) {
            status = fail(combination.error());
            return;
        }
        auto existing = grabs_.find(*combination);
        if (existing == grabs_.end()) {
            status = fail(ErrorKind::not_found,
                          fmt::format("{} is not registered", format_accelerator(accelerator)));
            return;
        }
        // Only the last unregistration releases the X grab: registered twice and unregistered once
        // leaves the count at 1 and the grab in place.
        if (--existing->second.count == 0) {
            ungrab(*combination);
            grabs_.erase(existing);
        }
    });
    if (!ran) {
        return ran;
    }
    return status;
}

bool LinuxShortcuts::is_registered(const Accelerator& accelerator) {
    bool registered = false;
    desktop_.run_on_main_thread([&] {
        // False also when the accelerator cannot become a combination on this keyboard.
        if (auto combination = combination_for(accelerator)) {
            registered = grabs_.contains(*combination);
        }
    });
    return registered;
}

GdkFilterReturn LinuxShortcuts::filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<LinuxShortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) {
        return GDK_FILTER_CONTINUE;
    }
    // Example: Ctrl+K with CapsLock on has state ControlMask | LockMask; the mask leaves
    // ControlMask, matching the stored combination.
    Combination combination{event->xkey.keycode, event->xkey.state & kModifierMask};
    auto found = self->grabs_.find(combination);
    if (event->type == KeyRelease && found == self->grabs_.end()) {
        // The modifiers may be let go first: the held key alone identifies the release.
        for (auto it = self->grabs_.begin(); it != self->grabs_.end(); ++it) {
            if (it->first.keycode == event->xkey.keycode && it->second.held) {
                found = it;
                break;
            }
        }
    }
    if (found == self->grabs_.end()) {
        return GDK_FILTER_CONTINUE;
    }
    Grab& grab_state = found->second;
    // Copied so the handler being run survives if it replaces or erases its own map entry.
    ShortcutHandler handler = grab_state.handler;
    if (event->type == KeyPress) {
        // With detectable auto-repeat a held key sends repeated presses and no releases; held
        // turns those repeats into nothing.
        if (grab_state.held) {
            return GDK_FILTER_REMOVE;  // auto-repeat
        }
        grab_state.held = true;
        if (handler) {
            // The shelf the press shows is focused with the press's time, as the window
            // manager expects of a window the user asked for.
            self->desktop_.set_user_event_time(static_cast<uint32_t>(event->xkey.time));
            handler(ShortcutState::pressed);
            // The press's time applies only while the handler runs.
            self->desktop_.set_user_event_time(0);
        }
    } else {
        // A release without a recorded press is swallowed without calling the handler.
        if (!grab_state.held) {
            return GDK_FILTER_REMOVE;
        }
        grab_state.held = false;
        if (handler)
            handler(ShortcutState::released);
    }
    // Matched events are removed so GDK does not pass them on to windows.
    return GDK_FILTER_REMOVE;
}

}  // namespace vt::linux_backend

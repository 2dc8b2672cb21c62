#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace vt::linux_backend {

// Whether the X server is Xwayland, serving X11 clients under a Wayland compositor.
bool x_server_is_xwayland(GdkDisplay* display);

// Whether the pointer position the X server reports is current. Xwayland only learns
// where the pointer is while it is over an X11 window, and leaves it where it last left
// one: there the position counts as current only while the X server has the pointer inside
// an X11 window (ours or another program's) and saw it move within the last second, or
// during a drag (the pointer is grabbed). On a plain X server it always is.
bool pointer_position_is_fresh(GdkDisplay* display, GdkDevice* pointer);

// Under Xwayland, starts following the pointer's motion for pointer_position_is_fresh (at
// the toolkit's start; otherwise at the first question). Elsewhere nothing.
void watch_pointer_motion(GdkDisplay* display);

// Shows, raises and focuses the window on behalf of the user action made at `time` (an X
// server time; 0: now). Window managers that prevent focus stealing (mutter) stack a
// window mapped with an older user time below the active one and leave it unfocused.
void present_at_user_time(GtkWindow* window, uint32_t time);

// Whether the window manager is mutter (GNOME Shell), which moves a window's
// all-workspaces state to the windows made transient for it, stacks the transient of an
// always-on-top window under its parent and raises a window whose always-on-top state is
// cleared.
bool window_manager_is_mutter(GdkScreen* screen);

// Whether the window manager has put the window on every workspace (_NET_WM_DESKTOP).
bool window_on_all_desktops(GdkWindow* window);

// Whether an XEmbed system tray (the _NET_SYSTEM_TRAY_S<n> selection) has an owner.
bool xembed_tray_present(GdkDisplay* display);

}  // namespace vt::linux_backend

#include "platform/linux/x11_session.h"

#include <cstdio>
#include <cstdlib>

// Xlib defines `Status` as a macro: included last, and undone.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace vt::linux_backend {

bool x_server_is_xwayland(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    // Xwayland announces itself with an extension of its name; older ones only through
    // the session they run in.
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XWAYLAND", &opcode, &event, &error)) {
        return true;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

bool pointer_position_is_fresh(GdkDisplay* display, GdkDevice* pointer) {
    if (!x_server_is_xwayland(display)) {
        return true;
    }
    if (gdk_device_get_window_at_position(pointer, nullptr, nullptr)) {
        return true;  // over one of our windows
    }
    if (gdk_display_device_is_grabbed(display, pointer)) {
        return true;  // our drag
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(gdk_display_get_default_screen(display));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (active) {
        g_object_unref(active);
        return true;  // an X11 window has the focus, so the pointer was seen lately
    }
    return false;
}

void present_at_user_time(GtkWindow* window, uint32_t time) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_realized(widget)) {
        gtk_widget_realize(widget);
    }
    GdkWindow* native = gtk_widget_get_window(widget);
    if (!native || !GDK_IS_X11_WINDOW(native)) {
        gtk_window_present(window);
        return;
    }
    if (time == 0) {
        time = gdk_x11_get_server_time(native);
    }
    // Set before the map: the window manager judges a new window by its user time.
    gdk_x11_window_set_user_time(native, time);
    const bool was_visible = gtk_widget_get_visible(widget);
    gtk_window_present_with_time(window, time);
    if (!was_visible) {
        // Showing only maps it; KWin leaves a newly mapped window unfocused unless it is
        // also asked to activate it.
        gtk_window_present_with_time(window, time);
    }
}

bool xembed_tray_present(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    char name[32];
    std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name, False)) != None;
}

}  // namespace vt::linux_backend

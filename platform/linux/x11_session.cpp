#include "platform/linux/x11_session.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <glib-unix.h>

// Xlib defines `Status` as a macro: included last, and undone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#undef Status

namespace vt::linux_backend {

namespace {

// How long after its last motion the pointer still counts as where the X server says.
constexpr gint64 kRecentMotionUs = 1'000'000;

// The last motion of the pointer the X server saw (XInput2 raw motion, over any window),
// read on a connection of its own: the toolkit sets the root window's event masks of its
// own connection as it pleases.
struct MotionWatch {
    bool started = false;
    Display* connection = nullptr;
    int opcode = 0;
    gint64 last = 0;  // monotonic µs; 0: none yet
};
MotionWatch g_motion;

gboolean read_motion(gint, GIOCondition, gpointer) {
    while (XPending(g_motion.connection) > 0) {
        XEvent event;
        XNextEvent(g_motion.connection, &event);
        if (event.type == GenericEvent && event.xcookie.extension == g_motion.opcode &&
            event.xcookie.evtype == XI_RawMotion) {
            g_motion.last = g_get_monotonic_time();
        }
    }
    return G_SOURCE_CONTINUE;
}

gboolean raise_once_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(raise_once_mapped),
                                         nullptr);
    if (GdkWindow* native = gtk_widget_get_window(widget)) {
        gdk_window_raise(native);
    }
    return FALSE;
}

}  // namespace

bool window_manager_is_mutter(GdkScreen* screen) {
    if (!screen || !GDK_IS_X11_SCREEN(screen)) {
        return false;
    }
    const char* name = gdk_x11_screen_get_window_manager_name(screen);
    return name && (std::string_view(name) == "GNOME Shell" || std::string_view(name) == "Mutter");
}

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

void watch_pointer_motion(GdkDisplay* display) {
    if (g_motion.started || !x_server_is_xwayland(display)) {
        return;
    }
    g_motion.started = true;
    Display* x = XOpenDisplay(DisplayString(GDK_DISPLAY_XDISPLAY(display)));
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    if (!x || !XQueryExtension(x, "XInputExtension", &g_motion.opcode, &event, &error) ||
        XIQueryVersion(x, &major, &minor) != Success) {
        if (x) {
            XCloseDisplay(x);
        }
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
    XFlush(x);
    g_motion.connection = x;
    g_unix_fd_add(ConnectionNumber(x), G_IO_IN, read_motion, nullptr);
}

bool pointer_position_is_fresh(GdkDisplay* display, GdkDevice* pointer) {
    if (!x_server_is_xwayland(display)) {
        return true;
    }
    if (gdk_display_device_is_grabbed(display, pointer)) {
        return true;  // our drag
    }
    watch_pointer_motion(display);
    // Over no X11 window: the pointer left the X11 surfaces at this point.
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Window root = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &window_x,
                       &window_y, &mask) ||
        child == None) {
        return false;
    }
    // Xwayland does not always take the pointer out of the X11 window it left: there the
    // position is current only while the pointer moves, or has just moved. Which window
    // has the focus says nothing about it.
    return g_motion.last != 0 && g_get_monotonic_time() - g_motion.last < kRecentMotionUs;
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
        // Mutter focuses it then but keeps it below the active window of the same layer
        // (another shelf): raised once it is mapped, as the active application may.
        g_signal_connect(widget, "map-event", G_CALLBACK(raise_once_mapped), nullptr);
    }
}

bool window_on_all_desktops(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) {
        return false;
    }
    Display* x = GDK_WINDOW_XDISPLAY(window);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    int status =
        XGetWindowProperty(x, GDK_WINDOW_XID(window), XInternAtom(x, "_NET_WM_DESKTOP", False), 0,
                           1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    bool all = status == Success && type == XA_CARDINAL && format == 32 && count == 1 &&
               (*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFUL) == 0xFFFFFFFFUL;
    if (data) {
        XFree(data);
    }
    return all;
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

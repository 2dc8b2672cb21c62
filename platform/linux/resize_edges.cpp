// Resize edges for borderless windows. A window manager draws no frame around an
// undecorated window, so it offers no edges to resize it by: the outermost pixels of the
// web view serve instead. A press there hands the resize to the window manager (which
// keeps to the window's size hints); hovering there shows the matching cursor. The page
// never sees the pointer on those pixels while no button is held.

#include <optional>

#include "platform/linux/native_window.h"

namespace vt::linux_backend {

namespace {

// Logical pixels: how far in from each side an edge reaches, and how far along a side a
// corner reaches (the page's rounded corners leave little of the corner itself).
constexpr double kEdgeThickness = 5;
constexpr double kCornerLength = 16;

std::optional<GdkWindowEdge> edge_at(double x, double y, double width, double height) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return std::nullopt;
    }
    bool left = x < kEdgeThickness;
    bool right = x >= width - kEdgeThickness;
    bool top = y < kEdgeThickness;
    bool bottom = y >= height - kEdgeThickness;
    if (!left && !right && !top && !bottom) {
        return std::nullopt;
    }
    // Near a corner along either side, the corner.
    bool near_left = x < kCornerLength;
    bool near_right = x >= width - kCornerLength;
    bool near_top = y < kCornerLength;
    bool near_bottom = y >= height - kCornerLength;
    if ((top || left) && near_top && near_left) {
        return GDK_WINDOW_EDGE_NORTH_WEST;
    }
    if ((top || right) && near_top && near_right) {
        return GDK_WINDOW_EDGE_NORTH_EAST;
    }
    if ((bottom || left) && near_bottom && near_left) {
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    if ((bottom || right) && near_bottom && near_right) {
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    if (top) {
        return GDK_WINDOW_EDGE_NORTH;
    }
    if (bottom) {
        return GDK_WINDOW_EDGE_SOUTH;
    }
    return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        case GDK_WINDOW_EDGE_EAST:
            return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
    }
    return "default";
}

constexpr GdkModifierType kButtonsMask =
    GdkModifierType(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK);

std::optional<GdkWindowEdge> edge_under(GtkWidget* view, double x, double y) {
    return edge_at(x, y, gtk_widget_get_allocated_width(view),
                   gtk_widget_get_allocated_height(view));
}

// The page's own cursor goes back on the view once the pointer leaves an edge: the web
// view sets a cursor only when the page's changes, so it would not put it back itself.
void leave_edge(NativeWindow& window, GdkWindow* view_window) {
    if (!window.resize_cursor_shown) {
        return;
    }
    window.resize_cursor_shown = false;
    gdk_window_set_cursor(view_window, window.page_cursor);
    g_clear_object(&window.page_cursor);
}

gboolean on_edge_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    GdkWindow* view_window = gtk_widget_get_window(view);
    auto edge = (event->state & kButtonsMask) || event->window != view_window
                    ? std::nullopt
                    : edge_under(view, event->x, event->y);
    if (!edge || !gtk_window_get_resizable(window->window)) {
        leave_edge(*window, view_window);
        return FALSE;
    }
    if (!window->resize_cursor_shown) {
        window->resize_cursor_shown = true;
        window->page_cursor = gdk_window_get_cursor(view_window);
        if (window->page_cursor) {
            g_object_ref(window->page_cursor);
        }
    }
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(view), cursor_name(*edge));
    gdk_window_set_cursor(view_window, cursor);
    if (cursor) {
        g_object_unref(cursor);
    }
    return TRUE;
}

gboolean on_edge_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != 1 ||
        event->window != gtk_widget_get_window(view) || !gtk_window_get_resizable(window->window)) {
        return FALSE;
    }
    auto edge = edge_under(view, event->x, event->y);
    if (!edge) {
        return FALSE;
    }
    leave_edge(*window, gtk_widget_get_window(view));
    gtk_window_begin_resize_drag(window->window, *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;
}

gboolean on_view_leave(GtkWidget* view, GdkEventCrossing*, gpointer data) {
    leave_edge(*static_cast<NativeWindow*>(data), gtk_widget_get_window(view));
    return FALSE;
}

}  // namespace

void connect_resize_edges(NativeWindow& window) {
    GtkWidget* view = GTK_WIDGET(window.view);
    gtk_widget_add_events(view,
                          GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_LEAVE_NOTIFY_MASK);
    // Before the web view's own handlers, which would hand the event to the page.
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_edge_motion), &window);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_edge_press), &window);
    g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_view_leave), &window);
}

}  // namespace vt::linux_backend

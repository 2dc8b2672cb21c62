#pragma once

// What the pieces of the desktop backend share: one window's native state and the
// signal handlers that reach the desktop's private side. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/common/held_events.h"
#include "platform/linux/linux_desktop.h"
#include "platform/page_contract.h"

namespace vt::linux_backend {

inline Error no_window(const std::string& label) {
    return no_such_window(label);
}

// One window, its web view and what the backend tracks of them. Main thread only.
struct NativeWindow {
    LinuxDesktop* desktop = nullptr;
    std::string label;
    std::string initial_url;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool transparent = false;
    bool resizable = true;
    bool always_on_top = false;
    bool above_own_windows = false;
    bool on_all_workspaces = false;
    bool focused_when_shown = true;  // show() raises and focuses it
    uint64_t creation = 0;           // windows made before this one, plus one
    bool intercept_close = false;
    bool close_pending = false;
    std::optional<double> backdrop_radius;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    GdkEvent* last_press = nullptr;
    // While the pointer is on a resize edge (resize_edges.cpp): the cursor the page had.
    bool resize_cursor_shown = false;
    GdkCursor* page_cursor = nullptr;
    bool page_loaded = false;
    bool page_committed = false;  // its first page; the view draws from then on
    // Events the page cannot take yet, in one queue: every event until the page has
    // finished loading (a script run before its document exists would reach the previous
    // document) and has said it listens for the event's name (see page_takes).
    HeldEvents held{kHeldEventsLimit};
    // When the page was last loaded again after its web process ended (monotonic µs).
    std::vector<gint64> reloads;
    bool first_frame_traced = false;
    bool first_message_traced = false;

    // A drag over the web view: the local files of its uri-list, and whether it was
    // dropped before the list came.
    GdkDragContext* drop_context = nullptr;
    std::vector<std::string> drop_paths;
    bool drop_data_received = false;
    bool drop_entered = false;
    bool drop_requested = false;
    bool drop_paths_from_text = false;  // the drag offered no uri-list
    double drop_x = 0;
    double drop_y = 0;
    guint leave_source = 0;
    guint position_check_source = 0;  // see check_recorded_position
    // Where the window was last asked to be while it was not shown, until the watch after
    // its next map ends (see move_window).
    std::optional<std::pair<int, int>> asked_before_map;
    gint64 mapped_at = 0;  // monotonic µs
    // The settled page drawn again from a fresh buffer (see refresh_translucent_view).
    guint refresh_source = 0;
    guint restore_source = 0;
    guint release_source = 0;
    // What the window showed when the refresh began, shown in its place until the view has
    // been drawn again at its own size; and whether that picture is being taken.
    cairo_surface_t* held_picture = nullptr;
    bool taking_picture = false;
    gint64 refreshing_until = 0;  // monotonic µs; draws before it come during a refresh
    bool drawn_while_refreshing = false;
    bool follow_up_refresh = false;
    gulong composited_handler = 0;  // on the window's screen, until the window is destroyed
    // The event names the page has said it listens for ("plugin:event|listen", which its
    // host script sends as the page first listens for each name); a page loading again
    // says so again. Until it listens for drops, hover events are not sent.
    std::set<std::string> page_listens;

    ~NativeWindow() {
        if (last_press) {
            gdk_event_free(last_press);
        }
        g_clear_object(&page_cursor);
        g_clear_pointer(&held_picture, cairo_surface_destroy);
        for (guint source : {leave_source, refresh_source, restore_source, release_source,
                             position_check_source}) {
            if (source) {
                g_source_remove(source);
            }
        }
    }

    // Whether the page can take the event now; else it is held.
    bool page_takes(const std::string& event) const {
        return page_loaded && page_listens.contains(event);
    }

    bool page_listens_for_drops() const { return page_listens.contains(kDragDropEvent); }

    int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

    Json position_payload(double x, double y) const {
        return Json{{"x", x * scale()}, {"y", y * scale()}};
    }

    void reset_drop() {
        drop_context = nullptr;
        drop_paths.clear();
        drop_data_received = false;
        drop_entered = false;
        drop_requested = false;
        drop_paths_from_text = false;
        if (leave_source) {
            g_source_remove(leave_source);
            leave_source = 0;
        }
    }
};

// Moves the window (logical pixels). A move asked for while it is not shown is kept for a
// while after it maps: the window manager may map it before it has put the frame there
// (KWin under load, at 0,0), and the position check then asks for this place again rather
// than take the frame's passing one for the window's own. A move of the shown window
// replaces it: the check must not take the window back where it was first put.
inline void move_window(NativeWindow& window, int x, int y) {
    if (gtk_widget_get_mapped(GTK_WIDGET(window.window))) {
        window.asked_before_map.reset();
    } else {
        window.asked_before_map = std::pair{x, y};
    }
    gtk_window_move(window.window, x, y);
}

// Signal handlers that need the desktop's private side.
struct DesktopCallbacks {
    // The desktop the page and asset schemes serve (the newest one).
    static LinuxDesktop* serving();
    static void serve_page(WebKitURISchemeRequest* request, gpointer);
    static void serve_asset(WebKitURISchemeRequest* request, gpointer);
    static gboolean start(gpointer data);
    static gboolean page_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data);
    static void destroyed(GtkWidget*, gpointer data);
    static void activation_changed(GObject*, GParamSpec*, gpointer data);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data);
    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data);
};

// The colour of the page's theme behind everything it draws: shown from the window's
// first frame, before the page has drawn, and wherever the page leaves it uncovered when
// no compositing manager can blend a transparent window with what is behind it.
inline constexpr GdkRGBA kThemeBackground{0x21 / 255.0, 0x25 / 255.0, 0x31 / 255.0, 1.0};

// A transparent window shows the desktop behind it only under a compositing manager;
// everywhere else the web view paints the theme's background first.
bool window_blends(const NativeWindow& window);
void apply_view_background(NativeWindow& window);

// Connects the window's and its web view's signals; drops only where the window takes them.
void connect_window_signals(NativeWindow& window, bool drag_drop_enabled);

// Gives a borderless window's edges and corners to the window manager's resize.
void connect_resize_edges(NativeWindow& window);

// The window's page now listens for the event: the held ones of that name are handed over.
void page_listens_for(NativeWindow& window, const std::string& event);

}  // namespace vt::linux_backend

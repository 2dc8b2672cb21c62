#include <fmt/format.h>
#include <algorithm>
#include <cstdio>

#include "platform/common/dropped_uris.h"
#include "platform/linux/asset_scope.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/native_window.h"
#include "platform/linux/page_scripts.h"
#include "platform/linux/startup_trace.h"
#include "platform/page_contract.h"

namespace vt::linux_backend {

namespace {

constexpr const char* kUriListTarget = "text/uri-list";

// This machine's name, as a file manager may write it into a file URI.
std::string this_host_name() {
    const gchar* name = g_get_host_name();
    return name ? name : "";
}

// ---- GTK and WebKit signal handlers ---------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->desktop->close(window->label);
    return TRUE;  // close() destroys the window itself when nobody intercepts
}

// ---- where the toolkit thinks a top-level window is --------------------------------------
//
// GDK keeps each top-level window's root position from its ConfigureNotify events, and its
// drop targets translate every XDND position through it. A shelf is moved while hidden,
// so its move and its map reach the server together; GDK reads the move's event only
// after the window manager has taken the window into a frame it has not placed yet, and
// records the frame's first corner (0, 0). The manager then places the frame without
// telling the window (it did not move inside its frame), and every drop lands outside the
// shelf in GDK's eyes, until the window moves. So, once mapped, the recorded position is
// checked against the server's, and a stale one is asked for again: the window manager
// answers a move request with the root position, which GDK records. What is asked for is
// the place the window was moved to before it was shown, where there is one: KWin under
// load maps a window with its frame still at 0,0, and asking for the frame's place then
// left the settings window and new shelves in the corner.

constexpr guint kPositionRecheckMilliseconds = 250;
// Only so long after a map: later the window moves only as the user or the program moves
// it, and a request while the user drags it would fight the window manager.
constexpr gint64 kPositionWatchMicroseconds = 3 * G_USEC_PER_SEC;

void correct_recorded_position(NativeWindow& window) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window || !gtk_widget_get_mapped(widget)) {
        return;
    }
    int recorded_x = 0;
    int recorded_y = 0;
    int actual_x = 0;
    int actual_y = 0;
    gdk_window_get_position(gdk_window, &recorded_x, &recorded_y);
    gdk_window_get_origin(gdk_window, &actual_x, &actual_y);
    // The frame's place takes round trips to the server: asked for only when needed.
    auto frame_origin = [gdk_window] {
        std::pair<int, int> origin;
        gdk_window_get_root_origin(gdk_window, &origin.first, &origin.second);
        return origin;
    };
    const std::optional<std::pair<int, int>> asked = window.asked_before_map;
    const bool placed_as_asked = asked && *asked == frame_origin();
    if (placed_as_asked) {
        // Placed where it was asked to be: from here on it moves as the user drags it.
        window.asked_before_map.reset();
    }
    if (asked && !placed_as_asked) {
        // A window hidden a moment before may be mapped where it was hidden: the window
        // manager that let it go put it back at its frame's old place after the move
        // asked for meanwhile, and then maps it there with a true record.
        gtk_window_move(window.window, asked->first, asked->second);
    } else if (recorded_x != actual_x || recorded_y != actual_y) {
        const auto [x, y] = window.asked_before_map ? *window.asked_before_map : frame_origin();
        gtk_window_move(window.window, x, y);
    }
}

// Again and again for a while after a map: a window manager under load may place the
// frame late, and need not tell the window.
gboolean check_recorded_position(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    correct_recorded_position(*window);
    if (g_get_monotonic_time() - window->mapped_at < kPositionWatchMicroseconds) {
        return G_SOURCE_CONTINUE;
    }
    window->position_check_source = 0;
    window->asked_before_map.reset();
    return G_SOURCE_REMOVE;
}

// The correction above takes a round trip through the window manager, or waits for the
// next check: a drag made the moment a shelf appears still meets the stale record. So
// each drag motion and drop over a top-level window whose record is stale is handed to
// the toolkit with its root position shifted by the record's error, and the toolkit's
// lookup through the record finds the place the pointer really is over.
void translate_through_real_position(GdkEvent* event, gpointer) {
    if ((event->type == GDK_DRAG_MOTION || event->type == GDK_DROP_START) && event->dnd.window &&
        gdk_window_get_window_type(event->dnd.window) == GDK_WINDOW_TOPLEVEL) {
        int recorded_x = 0;
        int recorded_y = 0;
        int actual_x = 0;
        int actual_y = 0;
        gdk_window_get_position(event->dnd.window, &recorded_x, &recorded_y);
        gdk_window_get_origin(event->dnd.window, &actual_x, &actual_y);
        if (recorded_x != actual_x || recorded_y != actual_y) {
            event->dnd.x_root = static_cast<gshort>(event->dnd.x_root - actual_x + recorded_x);
            event->dnd.y_root = static_cast<gshort>(event->dnd.y_root - actual_y + recorded_y);
        }
    }
    gtk_main_do_event(event);
}

// After an event that may have come with the frame's placement, soon after a map.
void recheck_position_after_map(NativeWindow* window) {
    if (gtk_widget_get_mapped(GTK_WIDGET(window->window)) &&
        g_get_monotonic_time() - window->mapped_at < kPositionWatchMicroseconds) {
        correct_recorded_position(*window);
    }
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->mapped_at = g_get_monotonic_time();
    // At once, and again when the window manager has had time to place its frame.
    correct_recorded_position(*window);
    if (window->position_check_source) {
        g_source_remove(window->position_check_source);
    }
    window->position_check_source =
        g_timeout_add(kPositionRecheckMilliseconds, check_recorded_position, window);
    return FALSE;
}

// The window manager marks a window it manages (WM_STATE, frame extents) once it has
// placed the frame.
gboolean on_property_notify(GtkWidget*, GdkEventProperty*, gpointer data) {
    recheck_position_after_map(static_cast<NativeWindow*>(data));
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    int scale = window->scale();
    int x = 0;
    int y = 0;
    gtk_window_get_position(window->window, &x, &y);
    PhysicalPosition position{x * scale, y * scale};
    PhysicalSize size{static_cast<uint32_t>(event->width * scale),
                      static_cast<uint32_t>(event->height * scale)};
    if (window->last_position && *window->last_position != position) {
        window->desktop->emit_to(window->label, kMovedEvent,
                                 Json{{"x", position.x}, {"y", position.y}});
    }
    if (window->last_size && *window->last_size != size) {
        window->desktop->emit_to(window->label, kResizedEvent,
                                 Json{{"width", size.width}, {"height", size.height}});
    }
    window->last_position = position;
    window->last_size = size;
    recheck_position_after_map(window);
    return FALSE;
}

// The translucent rounded surface under a blended window's page.
void paint_backdrop(cairo_t* cr, const NativeWindow& window) {
    double width = gtk_widget_get_allocated_width(GTK_WIDGET(window.window));
    double height = gtk_widget_get_allocated_height(GTK_WIDGET(window.window));
    double radius = std::clamp(*window.backdrop_radius, 0.0, std::min(width, height) / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, width - radius, radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, width - radius, height - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, radius, height - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 28 / 255.0, 30 / 255.0, 38 / 255.0, 0.72);
    cairo_fill(cr);
}

gboolean on_window_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    GtkWidget* widget = GTK_WIDGET(window->window);
    if (window->held_picture && (cairo_image_surface_get_width(window->held_picture) !=
                                     gtk_widget_get_allocated_width(widget) * window->scale() ||
                                 cairo_image_surface_get_height(window->held_picture) !=
                                     gtk_widget_get_allocated_height(widget) * window->scale())) {
        // The window itself changed size: the picture no longer fits it.
        g_clear_pointer(&window->held_picture, cairo_surface_destroy);
    }
    if (window->held_picture) {
        // The view is being drawn afresh at another size: the window shows what it showed
        // before, and nothing of the view (see refresh_translucent_view).
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, window->held_picture, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        return TRUE;
    }
    bool blends = window_blends(*window);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (blends) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
        gdk_cairo_set_source_rgba(cr, &kThemeBackground);
    }
    cairo_paint(cr);
    if (blends && window->backdrop_radius) {
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        paint_backdrop(cr, *window);
    }
    cairo_restore(cr);
    return FALSE;
}

void on_window_realized(GtkWidget*, gpointer data) {
    apply_view_background(*static_cast<NativeWindow*>(data));
}

void on_composited_changed(GdkScreen*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    apply_view_background(*window);
    gtk_widget_queue_draw(GTK_WIDGET(window->window));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        if (window->last_press) {
            gdk_event_free(window->last_press);
        }
        window->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    }
    return FALSE;
}

// ---- files dragged onto the web view ------------------------------------------------------
//
// WebKit takes every drag over the view for the page's own drop events, but a page gets
// no paths from it. So the uri-list of a drag is also read here: the files of this
// machine that it names reach the page as "webview:drag-*" events once the list has
// come, whether the drop came before or after it (a file of another host, never).

// A page that does not listen for drops yet gets it later (NativeWindow::held).
void send_drop(NativeWindow* window, Json payload) {
    window->desktop->emit_to(window->label, kDragDropEvent, payload);
}

// Hover events only reach a page that listens: late, they would mean nothing.
void send_hover(NativeWindow* window, const char* event, Json payload) {
    if (window->page_listens_for_drops()) {
        window->desktop->emit_to(window->label, event, payload);
    }
}

void emit_drop(NativeWindow* window) {
    if (!window->drop_paths.empty()) {
        send_drop(window,
                  Json{{"paths", window->drop_paths},
                       {"position", window->position_payload(window->drop_x, window->drop_y)}});
    }
    window->reset_drop();
}

gboolean emit_leave_later(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->leave_source = 0;
    if (window->drop_entered) {
        send_hover(window, kDragLeaveEvent, Json(nullptr));
    }
    window->reset_drop();
    return G_SOURCE_REMOVE;
}

// WebKit answers a drag's motions with what the page's own drop listeners say, and says
// nothing while they say no: a page still setting up its listeners leaves the source
// waiting for an answer, and a release then cancels the drag before any drop is made.
// Until the page listens, a drag of local files is taken here, so that its drop is made
// and held for the page; WebKit is not given that drop, as a page still loading would
// take an unhandled drop of files for a link to follow. A drag whose files come from its
// text (no uri-list) is taken here too: WebKit refuses a drop of text onto the page.
bool taken_here(const NativeWindow& window) {
    return (!window.page_listens_for_drops() || window.drop_paths_from_text) &&
           window.drop_data_received && !window.drop_paths.empty();
}

void accept_when_taken_here(NativeWindow* window, GdkDragContext* context, guint time) {
    if (!taken_here(*window)) {
        return;
    }
    GdkDragAction offered = gdk_drag_context_get_actions(context);
    gdk_drag_status(context,
                    (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                : gdk_drag_context_get_suggested_action(context),
                    time);
}

// A drag seen for the first time: the last one is forgotten.
void follow_drag(NativeWindow* window, GdkDragContext* context) {
    if (window->drop_context != context) {
        window->reset_drop();
        window->drop_context = context;
    }
}

bool offers_uri_list(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
        const bool found = g_strcmp0(name, kUriListTarget) == 0;
        g_free(name);
        if (found) {
            return true;
        }
    }
    return false;
}

// WebKit asks for the data of every drag it supports as the drag first moves over the
// view; the list of files among them is read here too.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer user_data) {
    auto* window = static_cast<NativeWindow*>(user_data);
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
    const bool uri_list = g_strcmp0(target, kUriListTarget) == 0;
    g_free(target);
    std::string list;
    if (uri_list) {
        const guchar* bytes = gtk_selection_data_get_data(data);
        const gint length = gtk_selection_data_get_length(data);
        if (bytes && length > 0) {
            list.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        }
    } else if (!offers_uri_list(context)) {
        // A browser offers an image of a file:// page by its address in the text alone (no
        // uri-list): its file addresses are the files, as a uri-list's would be.
        guchar* text = gtk_selection_data_get_text(data);
        if (!text) {
            return;  // markup and the like are the page's own drop
        }
        list = reinterpret_cast<const char*>(text);
        g_free(text);
    } else {
        return;  // text and markup are the page's own drop; the uri-list names the files
    }
    follow_drag(window, context);
    if (window->drop_data_received) {
        return;  // a repeat
    }
    window->drop_data_received = true;
    window->drop_paths_from_text = !uri_list;
    window->drop_paths = local_paths_of_uri_list(list, this_host_name());
    if (window->drop_paths.empty()) {
        return;  // web addresses and text are the page's own drop
    }
    if (!window->drop_entered) {
        window->drop_entered = true;
        Json entered{{"paths", window->drop_paths},
                     {"position", window->position_payload(window->drop_x, window->drop_y)}};
        send_hover(window, kDragEnterEvent, std::move(entered));
    }
    accept_when_taken_here(window, context, time);
    if (window->drop_requested) {
        emit_drop(window);
    }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->leave_source && window->drop_context == context) {
        g_source_remove(window->leave_source);
        window->leave_source = 0;
    }
    follow_drag(window, context);
    window->drop_x = x;
    window->drop_y = y;
    if (window->drop_entered) {
        send_hover(window, kDragOverEvent, Json{{"position", window->position_payload(x, y)}});
    }
    accept_when_taken_here(window, context, time);
    return window->drop_paths_from_text && taken_here(*window);  // WebKit would refuse it
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->drop_context != context || window->leave_source) {
        return;
    }
    // GTK sends a leave just before a drop: wait a turn of the loop to tell them apart.
    window->leave_source = g_timeout_add(50, emit_leave_later, window);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->leave_source) {
        g_source_remove(window->leave_source);
        window->leave_source = 0;
    }
    follow_drag(window, context);
    window->drop_x = x;
    window->drop_y = y;
    if (taken_here(*window)) {
        emit_drop(window);
        gtk_drag_finish(context, TRUE, FALSE, time);
        return TRUE;
    }
    if (window->drop_data_received) {
        emit_drop(window);
    } else {
        // Dropped before the list came (a quick drag): sent when it comes.
        window->drop_requested = true;
    }
    return FALSE;
}

// ---- navigation, new windows, script dialogs ------------------------------------------

bool opener_may_take(std::string_view uri) {
    auto lower = std::string(uri.substr(0, 8));
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower.starts_with("http://") || lower.starts_with("https://") ||
           lower.starts_with("mailto:") || lower.starts_with("tel:");
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // pages never open windows of their own
}

struct ScriptDialogAnswer {
    WebKitScriptDialog* dialog;
    bool confirm;
};

void on_script_dialog_response(GtkDialog* native, gint response, gpointer data) {
    auto* answer = static_cast<ScriptDialogAnswer*>(data);
    if (answer->confirm) {
        webkit_script_dialog_confirm_set_confirmed(answer->dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(answer->dialog);
    webkit_script_dialog_unref(answer->dialog);
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(native));
}

// The page's alert and confirm as native message dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return FALSE;
    }
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* native = gtk_message_dialog_new(
        window->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        webkit_script_dialog_get_message(dialog));
    if (confirm) {
        gtk_dialog_add_button(GTK_DIALOG(native), "Cancel", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(native), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(native), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(native), gtk_window_get_title(window->window));
    auto* answer = new ScriptDialogAnswer{webkit_script_dialog_ref(dialog), confirm};
    g_signal_connect(native, "response", G_CALLBACK(on_script_dialog_response), answer);
    gtk_widget_show(native);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
    // The page draws its own menus; editable fields keep the standard one.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

// Hands the page, in their order, the held events it takes now.
void deliver_held(NativeWindow& window) {
    auto taken = window.held.release(
        [&window](const PageEvent& event) { return window.page_takes(event.name); });
    for (const PageEvent& event : taken) {
        std::string script = event_script(event.name, event.payload, event.source);
        webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window->page_loaded = false;
        window->page_listens.clear();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        trace_startup(("page committed " + window->label).c_str());
        if (!window->page_committed) {
            window->page_committed = true;
            gtk_widget_queue_draw(GTK_WIDGET(view));
        }
    } else if (event == WEBKIT_LOAD_FINISHED) {
        trace_startup(("page loaded " + window->label).c_str());
        window->page_loaded = true;
        deliver_held(*window);
    }
}

}  // namespace

// A page whose web process ended (killed, crashed, out of memory) cannot answer: the
// application is told, so that no phase waits for it, and the page is loaded again,
// restoring itself from its saved state. A page that keeps ending is left blank rather
// than started over and over.
void DesktopCallbacks::web_process_terminated(WebKitWebView* view,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    constexpr size_t kMaxReloads = 3;
    constexpr gint64 kReloadWindowMicroseconds = 60 * G_USEC_PER_SEC;
    auto* window = static_cast<NativeWindow*>(data);
    LinuxDesktop* desktop = window->desktop;
    window->page_loaded = false;
    window->page_listens.clear();
    gint64 now = g_get_monotonic_time();
    std::erase_if(window->reloads,
                  [now](gint64 at) { return now - at > kReloadWindowMicroseconds; });
    bool reload =
        reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && window->reloads.size() < kMaxReloads;
    std::fprintf(stderr, "Vantorelk: the web process of window %s ended (%d)%s\n",
                 window->label.c_str(), static_cast<int>(reason),
                 reload ? "; loading its page again" : "");
    if (desktop->setup_.on_run_event && desktop->app_) {
        // In a turn of its own: the handler may move a phase on, which sends events.
        (void)desktop->queue_.post([desktop, label = window->label] {
            if (desktop->setup_.on_run_event && desktop->app_) {
                RunEvent event{RunEvent::Kind::page_gone};
                event.window = label;
                desktop->setup_.on_run_event(*desktop->app_, event);
            }
        });
    }
    if (reload) {
        window->reloads.push_back(now);
        webkit_web_view_load_uri(view, window->initial_url.c_str());
    }
}

bool window_blends(const NativeWindow& window) {
    return window.transparent &&
           gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window.window))) != FALSE;
}

void apply_view_background(NativeWindow& window) {
    // The web view paints this colour under every frame of the page, the first included:
    // a view left transparent with nothing to blend it shows black until the page draws.
    GdkRGBA clear{0, 0, 0, 0};
    const GdkRGBA& colour = window_blends(window) ? clear : kThemeBackground;
    webkit_web_view_set_background_color(window.view, &colour);
    // The X server fills the window with its background when it maps it, before the
    // toolkit's first frame: without one that frame is black.
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window))) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gdk_window, &colour);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

void DesktopCallbacks::destroyed(GtkWidget* widget, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->composited_handler) {
        g_signal_handler_disconnect(gtk_widget_get_screen(widget), window->composited_handler);
        window->composited_handler = 0;
    }
    window->desktop->window_destroyed(*window);
}

gboolean DesktopCallbacks::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = uri_text ? uri_text : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        bool link = webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (link && opener_may_take(uri) && window->desktop->app_ &&
            is_local_page(webkit_web_view_get_uri(window->view)
                              ? webkit_web_view_get_uri(window->view)
                              : "")) {
            if (auto opened = window->desktop->app_->opener().open_url(uri); !opened) {
                std::fprintf(stderr, "Vantorelk: could not open %s: %s\n", uri.c_str(),
                             opened.error().text.c_str());
            }
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    bool allowed = is_local_page(uri) || uri == window->initial_url || uri == "about:blank" ||
                   uri == "about:srcdoc";
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Until its first page has committed, the view is not asked to draw: WebKit's first draw
// of a view whose page joins a running web process waits on this thread, up to half a
// second, for that process to size a page it has not made yet, and the page's load
// waits behind it. What the view would show meanwhile is its background colour.
gboolean on_view_draw_before_commit(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->page_committed) {
        return FALSE;
    }
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (window_blends(*window)) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
        gdk_cairo_set_source_rgba(cr, &kThemeBackground);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE;
}

namespace {

// How long a page must go undrawn before its view is refreshed, how long the view stays a
// pixel narrower so that the page is drawn at that size, and how long after it has its
// width back the window still shows the picture it showed before: WebKit draws the
// narrower buffer it has, the last column left empty, until the page drawn at the view's
// width again has come from its web process (about 10 ms here).
constexpr guint kSettleMilliseconds = 250;
constexpr guint kNarrowMilliseconds = 100;
constexpr guint kHoldAfterRestoreMilliseconds = 100;
constexpr gint64 kRefreshDrawsMicroseconds = 400 * 1000;

gboolean release_held_picture(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->release_source = 0;
    g_clear_pointer(&window->held_picture, cairo_surface_destroy);
    gtk_widget_queue_draw(GTK_WIDGET(window->window));
    return G_SOURCE_REMOVE;
}

gboolean restore_view_width(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->restore_source = 0;
    gtk_widget_queue_resize(GTK_WIDGET(window->view));
    if (window->release_source) {
        g_source_remove(window->release_source);
    }
    window->release_source =
        g_timeout_add(kHoldAfterRestoreMilliseconds, release_held_picture, window);
    return G_SOURCE_REMOVE;
}

// The window as it is on screen now, in a surface like its own; none when it cannot be had.
cairo_surface_t* take_picture(NativeWindow& window) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) {
        return nullptr;
    }
    const int scale = window.scale();
    cairo_surface_t* picture = gdk_window_create_similar_image_surface(
        gdk_window, CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(widget) * scale,
        gtk_widget_get_allocated_height(widget) * scale, scale);
    if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(picture);
        return nullptr;
    }
    cairo_t* cr = cairo_create(picture);
    window.taking_picture = true;
    gtk_widget_draw(widget, cr);
    window.taking_picture = false;
    cairo_destroy(cr);
    return picture;
}

// WebKit draws a page without hardware acceleration into a buffer it keeps, and lays each
// update over what the buffer held: a pixel the page makes more transparent keeps the old
// one underneath. In a window a compositing manager blends, a closed menu, a tile moved
// away or an earlier layout stay visible, and a translucent ("glass") page grows opaque.
// Without a compositing manager the window keeps its visual with alpha, and the pixels
// the page leaves partly transparent (the edges of its rounded outline) show what its
// first frames happened to leave there. The buffer is made anew only when the view
// changes size, so once the page of a transparent window has settled, the view inside
// the unchanged window is narrowed by a pixel and given its width back: two drawings from
// clean buffers. Meanwhile the window shows the picture it showed before (the page at a
// pixel less would move its right edge and uncover a column of the window), and the view
// appears again a moment after it has its width back. (Drawing the view offscreen while
// its new width was on its way, to see whether it was ready, left the settings window
// active under openbox when another program's window opened over it.)
gboolean refresh_translucent_view(gpointer data);

// The page may have changed while it was drawn for the refresh, which cannot tell those
// drawings from its own: one more refresh then, and no more.
gboolean finish_refresh(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->refresh_source = 0;
    if (window->drawn_while_refreshing && !window->follow_up_refresh) {
        window->follow_up_refresh = true;
        return refresh_translucent_view(window);
    }
    window->follow_up_refresh = false;
    return G_SOURCE_REMOVE;
}

gboolean refresh_translucent_view(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->refresh_source = 0;
    GtkWidget* view = GTK_WIDGET(window->view);
    if (!window->transparent || !gtk_widget_get_mapped(view)) {
        return G_SOURCE_REMOVE;
    }
    GtkAllocation allocation{};
    gtk_widget_get_allocation(view, &allocation);
    if (allocation.width < 2) {
        return G_SOURCE_REMOVE;
    }
    if (!window->held_picture) {
        window->held_picture = take_picture(*window);
    }
    window->refreshing_until = g_get_monotonic_time() + kRefreshDrawsMicroseconds;
    window->drawn_while_refreshing = false;
    allocation.width -= 1;
    gtk_widget_size_allocate(view, &allocation);
    if (window->restore_source) {
        g_source_remove(window->restore_source);
    }
    if (window->release_source) {
        g_source_remove(window->release_source);
        window->release_source = 0;
    }
    window->restore_source = g_timeout_add(kNarrowMilliseconds, restore_view_width, window);
    window->refresh_source =
        g_timeout_add(kRefreshDrawsMicroseconds / 1000, finish_refresh, window);
    return G_SOURCE_REMOVE;
}

}  // namespace

// Every frame the web view draws: the first after its page loaded is traced, and a page
// that has stopped changing is refreshed where translucent pixels would keep old ones.
gboolean on_view_drawn(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window_blends(*window) && window->backdrop_radius) {
        // WebKit copies its pixels onto the window (it does not blend them), erasing the
        // backdrop drawn before it: the backdrop goes in again beneath them, so that a
        // translucent page keeps its tint.
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
        paint_backdrop(cr, *window);
        cairo_restore(cr);
    }
    if (window->page_loaded && !window->first_frame_traced) {
        window->first_frame_traced = true;
        trace_startup(("page drawn " + window->label).c_str());
    }
    if (window->taking_picture) {
        return FALSE;
    }
    if (window->transparent && g_get_monotonic_time() < window->refreshing_until) {
        window->drawn_while_refreshing = true;
    } else if (window->transparent) {
        window->follow_up_refresh = false;
        if (window->refresh_source) {
            g_source_remove(window->refresh_source);
        }
        window->refresh_source =
            g_timeout_add(kSettleMilliseconds, refresh_translucent_view, window);
    }
    return FALSE;
}

void connect_window_signals(NativeWindow& native, bool drag_drop_enabled) {
    // Once, in front of the toolkit's own handling of every event.
    static const bool handler_set = [] {
        gdk_event_handler_set(translate_through_real_position, nullptr, nullptr);
        return true;
    }();
    (void)handler_set;
    NativeWindow* window = &native;
    GtkWidget* widget = GTK_WIDGET(window->window);
    GtkWidget* view_widget = GTK_WIDGET(window->view);
    if (window->transparent) {
        window->composited_handler =
            g_signal_connect(gtk_widget_get_screen(widget), "composited-changed",
                             G_CALLBACK(on_composited_changed), window);
    }
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), window);
    g_signal_connect(widget, "destroy", G_CALLBACK(&DesktopCallbacks::destroyed), window);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), window);
    g_signal_connect(widget, "map-event", G_CALLBACK(on_map_event), window);
    gtk_widget_add_events(widget, GDK_PROPERTY_CHANGE_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(widget, "property-notify-event", G_CALLBACK(on_property_notify), window);
    g_signal_connect(widget, "draw", G_CALLBACK(on_window_draw), window);
    g_signal_connect_after(widget, "realize", G_CALLBACK(on_window_realized), window);
    g_signal_connect(view_widget, "button-press-event", G_CALLBACK(on_button_press), window);
    g_signal_connect(view_widget, "decide-policy", G_CALLBACK(&DesktopCallbacks::decide_policy),
                     window);
    g_signal_connect(view_widget, "create", G_CALLBACK(on_create), window);
    g_signal_connect(view_widget, "script-dialog", G_CALLBACK(on_script_dialog), window);
    g_signal_connect(view_widget, "context-menu", G_CALLBACK(on_context_menu), window);
    g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(view_widget, "draw", G_CALLBACK(on_view_draw_before_commit), window);
    g_signal_connect_after(view_widget, "draw", G_CALLBACK(on_view_drawn), window);
    g_signal_connect(view_widget, "web-process-terminated",
                     G_CALLBACK(&DesktopCallbacks::web_process_terminated), window);
    if (drag_drop_enabled) {
        g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(on_drag_data_received),
                         window);
        g_signal_connect(view_widget, "drag-motion", G_CALLBACK(on_drag_motion), window);
        g_signal_connect(view_widget, "drag-leave", G_CALLBACK(on_drag_leave), window);
        g_signal_connect(view_widget, "drag-drop", G_CALLBACK(on_drag_drop), window);
    }
}

void page_listens_for(NativeWindow& window, const std::string& event) {
    // In this call's turn, so they reach the page before any event sent after.
    if (window.page_listens.insert(event).second) {
        deliver_held(window);
    }
}

}  // namespace vt::linux_backend

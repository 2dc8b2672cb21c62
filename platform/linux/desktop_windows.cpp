#include "platform/linux/linux_desktop.h"

#include <glib-unix.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/linux/asset_scope.h"
#include "platform/linux/page_scripts.h"

namespace vt::linux_backend {

namespace {

// Native events about a page's own window and web view.
constexpr const char* kCloseRequestedEvent = "window:close-requested";
constexpr const char* kMovedEvent = "window:moved";
constexpr const char* kResizedEvent = "window:resized";
constexpr const char* kDragEnterEvent = "webview:drag-enter";
constexpr const char* kDragOverEvent = "webview:drag-over";
constexpr const char* kDragDropEvent = "webview:drag-drop";
constexpr const char* kDragLeaveEvent = "webview:drag-leave";

std::string no_window(const std::string& label) {
    return fmt::format("window not found: {}", label);
}

int display_scale() {
    GdkWindow* root = gdk_get_default_root_window();
    return root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
}

int to_logical(double physical, int scale) {
    return static_cast<int>(std::lround(physical / scale));
}

Monitor describe_monitor(GdkMonitor* monitor, int index) {
    GdkRectangle bounds{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &bounds);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor result;
    const char* model = gdk_monitor_get_model(monitor);
    result.name = model && *model ? model : fmt::format("Monitor {}", index + 1);
    result.position = {bounds.x * scale, bounds.y * scale};
    result.size = {static_cast<uint32_t>(std::max(0, bounds.width) * scale),
                   static_cast<uint32_t>(std::max(0, bounds.height) * scale)};
    result.work_area_position = {work.x * scale, work.y * scale};
    result.work_area_size = {static_cast<uint32_t>(std::max(0, work.width) * scale),
                             static_cast<uint32_t>(std::max(0, work.height) * scale)};
    result.scale_factor = scale;
    return result;
}

std::vector<Monitor> all_monitors() {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return monitors;
    }
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
            monitors.push_back(describe_monitor(monitor, i));
        }
    }
    return monitors;
}

// Our own containment test: GDK's monitor-at-point answers a nearby monitor for a point
// that lies on none.
std::optional<Monitor> monitor_containing(double x, double y) {
    for (const auto& monitor : all_monitors()) {
        double left = monitor.position.x;
        double top = monitor.position.y;
        if (x >= left && x < left + monitor.size.width && y >= top &&
            y < top + monitor.size.height) {
            return monitor;
        }
    }
    return std::nullopt;
}

std::vector<std::string> file_paths_of(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) {
        return paths;
    }
    for (gchar** uri = uris; *uri; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace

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
    bool intercept_close = false;
    bool close_pending = false;
    std::optional<double> backdrop_radius;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    GdkEvent* last_press = nullptr;
    // Events for a page that has not finished loading wait here: a script run before
    // the page's document exists would reach the previous document.
    bool page_loaded = false;
    std::vector<std::string> held_events;

    // Files dragged onto the web view.
    GdkDragContext* drop_context = nullptr;
    std::vector<std::string> drop_paths;
    bool drop_entered = false;
    bool drop_requested = false;
    double drop_x = 0;
    double drop_y = 0;
    guint leave_source = 0;

    ~NativeWindow() {
        if (last_press) {
            gdk_event_free(last_press);
        }
        if (leave_source) {
            g_source_remove(leave_source);
        }
    }

    int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

    Json position_payload(double x, double y) const {
        return Json{{"x", x * scale()}, {"y", y * scale()}};
    }

    void reset_drop() {
        drop_context = nullptr;
        drop_paths.clear();
        drop_entered = false;
        drop_requested = false;
        if (leave_source) {
            g_source_remove(leave_source);
            leave_source = 0;
        }
    }
};

namespace {

struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::string command;
    bool unknown_command = false;

    ~PendingReply() {
        if (reply) {
            webkit_script_message_reply_unref(reply);
        }
        if (context) {
            g_object_unref(context);
        }
    }
    void answer(bool ok, const Json& value) {
        if (unknown_command) {
            webkit_script_message_reply_return_error_message(
                reply, fmt::format("command {} not found", command).c_str());
            return;
        }
        if (ok) {
            std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
            JSCValue* result = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
        } else {
            std::string message = value.is_string()
                                      ? value.get<std::string>()
                                      : value.dump(-1, ' ', false, Json::error_handler_t::replace);
            webkit_script_message_reply_return_error_message(reply, message.c_str());
        }
    }
};

// ---- GTK and WebKit signal handlers ---------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->desktop->close(window->label);
    return TRUE;  // close() destroys the window itself when nobody intercepts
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
    return FALSE;
}

gboolean on_window_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (!window->transparent) {
        return FALSE;
    }
    bool composited = gdk_screen_is_composited(gtk_widget_get_screen(widget));
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (composited) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
        // Without a compositing manager alpha is lost: paint opaque instead of black.
        cairo_set_source_rgb(cr, 0x21 / 255.0, 0x25 / 255.0, 0x31 / 255.0);
    }
    cairo_paint(cr);
    if (composited && window->backdrop_radius) {
        double width = gtk_widget_get_allocated_width(widget);
        double height = gtk_widget_get_allocated_height(widget);
        double radius = std::clamp(*window->backdrop_radius, 0.0, std::min(width, height) / 2);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_new_sub_path(cr);
        cairo_arc(cr, width - radius, radius, radius, -G_PI / 2, 0);
        cairo_arc(cr, width - radius, height - radius, radius, 0, G_PI / 2);
        cairo_arc(cr, radius, height - radius, radius, G_PI / 2, G_PI);
        cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 28 / 255.0, 30 / 255.0, 38 / 255.0, 0.72);
        cairo_fill(cr);
    }
    cairo_restore(cr);
    return FALSE;
}

void on_composited_changed(GdkScreen*, gpointer data) {
    gtk_widget_queue_draw(GTK_WIDGET(data));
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

// ---- files dragged onto the web view --------------------------------------------------

void emit_drop(NativeWindow* window) {
    window->desktop->emit_to(
        window->label, kDragDropEvent,
        Json{{"paths", window->drop_paths},
             {"position", window->position_payload(window->drop_x, window->drop_y)}});
    window->reset_drop();
}

gboolean emit_leave_later(gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->leave_source = 0;
    if (window->drop_entered) {
        window->desktop->emit_to(window->label, kDragLeaveEvent, Json(nullptr));
    }
    window->reset_drop();
    return G_SOURCE_REMOVE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint, guint, gpointer user_data) {
    auto* window = static_cast<NativeWindow*>(user_data);
    std::vector<std::string> paths = file_paths_of(data);
    if (paths.empty()) {
        return;  // text and links are the page's own business
    }
    if (window->drop_context != context) {
        window->reset_drop();
        window->drop_context = context;
    }
    window->drop_paths = std::move(paths);
    if (!window->drop_entered) {
        window->drop_entered = true;
        window->desktop->emit_to(
            window->label, kDragEnterEvent,
            Json{{"paths", window->drop_paths}, {"position", window->position_payload(x, y)}});
    }
    if (window->drop_requested) {
        emit_drop(window);
    }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->leave_source && window->drop_context == context) {
        g_source_remove(window->leave_source);
        window->leave_source = 0;
    }
    window->drop_x = x;
    window->drop_y = y;
    if (window->drop_entered && window->drop_context == context) {
        window->desktop->emit_to(window->label, kDragOverEvent,
                                 Json{{"position", window->position_payload(x, y)}});
    }
    return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->drop_context != context || window->leave_source) {
        return;
    }
    // GTK sends a leave just before a drop: wait a turn of the loop to tell them apart.
    window->leave_source = g_timeout_add(50, emit_leave_later, window);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (window->leave_source) {
        g_source_remove(window->leave_source);
        window->leave_source = 0;
    }
    window->drop_x = x;
    window->drop_y = y;
    if (window->drop_context == context && !window->drop_paths.empty()) {
        emit_drop(window);
    } else {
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window->page_loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window->page_loaded = true;
        auto held = std::move(window->held_events);
        window->held_events.clear();
        for (const auto& script : held) {
            webkit_web_view_evaluate_javascript(view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    std::fprintf(stderr, "Vantorelk: the web process of window %s ended (%d)\n",
                 window->label.c_str(), static_cast<int>(reason));
}

gboolean on_unix_signal(gpointer data) {
    static_cast<LinuxDesktop*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes,
                       const std::string& mime_type, int status = 200) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    if (status != 200) {
        webkit_uri_scheme_response_set_status(response, status, nullptr);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void finish_not_found(WebKitURISchemeRequest* request) {
    finish_with_bytes(request, "Not Found", "text/plain", 404);
}

std::string mime_type_for(const std::string& path, const std::string& bytes) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                       std::min<size_t>(bytes.size(), 4096), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string result = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
        result = "text/javascript";  // a module script runs only with a script type
    } else if (path.ends_with(".svg")) {
        result = "image/svg+xml";
    }
    return result;
}

}  // namespace

// Signal handlers that need the desktop's private side.
struct DesktopCallbacks {
    static LinuxDesktop* serving();
    static void serve_page(WebKitURISchemeRequest* request, gpointer) {
        if (LinuxDesktop* desktop = serving()) {
            desktop->serve_page_request(request);
        } else {
            finish_not_found(request);
        }
    }
    static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
        if (LinuxDesktop* desktop = serving()) {
            desktop->serve_asset_request(request);
        } else {
            finish_not_found(request);
        }
    }
    static gboolean page_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        window->desktop->handle_page_message(*window, value, reply);
        return TRUE;
    }
    static void destroyed(GtkWidget*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        window->desktop->window_destroyed(*window);
    }
    static gboolean start(gpointer data) {
        auto* desktop = static_cast<LinuxDesktop*>(data);
        for (const auto& attributes : desktop->setup_.initial_windows) {
            if (auto created = desktop->create_window_on_main(attributes); !created) {
                std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
                desktop->finish_loop(1);
                return G_SOURCE_REMOVE;
            }
        }
        if (desktop->setup_.setup) {
            if (auto done = desktop->setup_.setup(*desktop->app_); !done) {
                std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
                desktop->finish_loop(1);
                return G_SOURCE_REMOVE;
            }
        }
        if (desktop->setup_.on_run_event) {
            RunEvent ready{RunEvent::Kind::ready};
            desktop->setup_.on_run_event(*desktop->app_, ready);
        }
        return G_SOURCE_REMOVE;
    }
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri_text =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
                                 opened.error().c_str());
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
};

// ---- construction ---------------------------------------------------------------------

namespace {
// The schemes are registered once per web context; they serve the newest desktop.
LinuxDesktop* g_serving_desktop = nullptr;
}  // namespace

LinuxDesktop* DesktopCallbacks::serving() {
    return g_serving_desktop;
}

LinuxDesktop::LinuxDesktop() {
    context_ = webkit_web_context_get_default();
    static bool registered = false;
    g_serving_desktop = this;
    if (!registered) {
        registered = true;
        register_schemes();
    }
}

LinuxDesktop::~LinuxDesktop() {
    if (g_serving_desktop == this) {
        g_serving_desktop = nullptr;
    }
    queue_.stop();
    for (guint source : signal_sources_) {
        g_source_remove(source);
    }
    if (loop_) {
        g_main_loop_unref(loop_);
    }
}

void LinuxDesktop::register_schemes() {
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(),
                                           &DesktopCallbacks::serve_page, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(),
                                           &DesktopCallbacks::serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (auto scheme : {kPageScheme, kAssetScheme}) {
        std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
}

void LinuxDesktop::serve_page_request(WebKitURISchemeRequest* request) {
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::string path = path_text && *path_text ? path_text : "/";
    const AssetProvider* assets = setup_.assets;
    std::optional<Asset> asset;
    if (assets) {
        asset = assets->get(path);
        if (!asset && path == "/") {
            asset = assets->get("/index.html");
        }
    }
    if (!asset) {
        finish_not_found(request);
        return;
    }
    std::string type =
        asset->mime_type.empty() ? mime_type_for(path, asset->bytes) : asset->mime_type;
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
        type = "text/javascript";
    }
    finish_with_bytes(request, std::move(asset->bytes), type);
}

void LinuxDesktop::serve_asset_request(WebKitURISchemeRequest* request) {
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> path = asset_request_path(path_text ? path_text : "");
    if (!path || !asset_path_in_scope(setup_.asset_scope, *path)) {
        finish_with_bytes(request, "Forbidden", "text/plain", 403);
        return;
    }
    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        finish_not_found(request);
        return;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        finish_not_found(request);
        return;
    }
    std::string type = mime_type_for(*path, bytes);
    finish_with_bytes(request, std::move(bytes), type);
}

// ---- the loop -------------------------------------------------------------------------

void LinuxDesktop::attach(App& app, LoopSetup setup) {
    queue_.adopt_current_thread();
    app_ = &app;
    setup_ = std::move(setup);
}

int LinuxDesktop::run(App& app, LoopSetup setup) {
    attach(app, std::move(setup));
    loop_ = g_main_loop_new(nullptr, FALSE);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(signal_number, on_unix_signal, this));
    }
    g_idle_add(&DesktopCallbacks::start, this);
    g_main_loop_run(loop_);

    for (guint source : signal_sources_) {
        g_source_remove(source);
    }
    signal_sources_.clear();
    queue_.stop();
    // The exit clean-up: every open store saved, the single-instance endpoint removed.
    app.stores().save_all();
    app.single_instance().stop();
    if (restart_after_exit_) {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos)
                end = all.size();
            args.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        std::fprintf(stderr, "Vantorelk: could not restart: %s\n", g_strerror(errno));
    }
    return exit_code_;
}

void LinuxDesktop::finish_loop(int code) {
    exit_code_ = code;
    if (loop_) {
        g_main_loop_quit(loop_);
    }
}

void LinuxDesktop::exit_request_on_main(std::optional<int> code) {
    RunEvent event{RunEvent::Kind::exit_requested, code};
    if (setup_.on_run_event && app_) {
        setup_.on_run_event(*app_, event);
    }
    if (!event.exit_refused) {
        finish_loop(code.value_or(0));
    }
}

void LinuxDesktop::request_exit(std::optional<int> code) {
    if (!queue_.post([this, code] { exit_request_on_main(code); })) {
        // The loop no longer takes requests: the process ends with the code.
        std::exit(code.value_or(0));
    }
}

void LinuxDesktop::request_restart() {
    queue_.post([this] {
        restart_after_exit_ = true;
        finish_loop(0);
    });
}

Status LinuxDesktop::run_on_main_thread(std::function<void()> work) {
    return queue_.run(std::move(work));
}

Status LinuxDesktop::post_to_main_thread(std::function<void()> work) {
    return queue_.post(std::move(work));
}

// ---- windows --------------------------------------------------------------------------

NativeWindow* LinuxDesktop::find(const std::string& label) {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
}

template <class T>
Result<T> LinuxDesktop::on_window(const std::string& label,
                                  std::function<Result<T>(NativeWindow&)> work) {
    std::optional<Result<T>> result;
    auto ran = queue_.run([&] {
        NativeWindow* window = find(label);
        if (!window) {
            result = fail(no_window(label));
            return;
        }
        result = work(*window);
    });
    if (!ran) {
        return fail(ran.error());
    }
    return std::move(*result);
}

Status LinuxDesktop::on_window_status(const std::string& label,
                                      std::function<Status(NativeWindow&)> work) {
    auto result = on_window<bool>(label, [&](NativeWindow& window) -> Result<bool> {
        if (auto done = work(window); !done) {
            return fail(done.error());
        }
        return true;
    });
    if (!result) {
        return fail(result.error());
    }
    return {};
}

Status LinuxDesktop::create_window(const WindowAttributes& attributes) {
    Status status;
    auto ran = queue_.run([&] { status = create_window_on_main(attributes); });
    if (!ran) {
        return ran;
    }
    return status;
}

Status LinuxDesktop::create_window_on_main(const WindowAttributes& attributes) {
    if (attributes.label.empty()) {
        return fail("a window needs a label");
    }
    if (find(attributes.label)) {
        return fail(fmt::format("a window labelled `{}` already exists", attributes.label));
    }
    auto native = std::make_unique<NativeWindow>();
    NativeWindow* window = native.get();
    window->desktop = this;
    window->label = attributes.label;
    window->initial_url = page_url_for(attributes.url);
    window->transparent = attributes.transparent;
    window->resizable = attributes.resizable;
    window->always_on_top = attributes.always_on_top;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = GTK_WINDOW(widget);
    gtk_window_set_title(window->window, attributes.title.c_str());
    // WM_WINDOW_ROLE names the window for session managers and for tools that look at it
    // from outside (the label is unique per window).
    gtk_window_set_role(window->window, attributes.label.c_str());
    gtk_window_set_decorated(window->window, attributes.decorations);
    gtk_window_set_resizable(window->window, attributes.resizable);
    if (attributes.skip_taskbar) {
        gtk_window_set_skip_taskbar_hint(window->window, TRUE);
        gtk_window_set_skip_pager_hint(window->window, TRUE);
        gtk_window_set_type_hint(window->window, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (attributes.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(widget);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(widget, visual);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
        g_signal_connect_object(screen, "composited-changed", G_CALLBACK(on_composited_changed),
                                widget, GConnectFlags(0));
    }
    gtk_window_set_keep_above(window->window, attributes.always_on_top);
    if (attributes.visible_on_all_workspaces) {
        gtk_window_stick(window->window);
    }
    int width = std::max(1, static_cast<int>(std::lround(attributes.width)));
    int height = std::max(1, static_cast<int>(std::lround(attributes.height)));
    gtk_window_set_default_size(window->window, width, height);
    if (!attributes.resizable) {
        gtk_widget_set_size_request(widget, width, height);
    }
    if (attributes.min_width || attributes.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(attributes.min_width.value_or(1)));
        hints.min_height = static_cast<int>(std::lround(attributes.min_height.value_or(1)));
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (attributes.x && attributes.y) {
        gtk_window_move(window->window, static_cast<int>(std::lround(*attributes.x)),
                        static_cast<int>(std::lround(*attributes.y)));
    } else if (attributes.centered) {
        gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
    }

    // The web view: its own content manager (the label script differs per window), and
    // related to an existing view so that every page shares one web process.
    window->content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(host_script(attributes.label, std::string(kAssetBase)).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
    std::string signal_name =
        std::string("script-message-with-reply-received::") + kMessageHandlerName;
    g_signal_connect(window->content, signal_name.c_str(),
                     G_CALLBACK(&DesktopCallbacks::page_message), window);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        window->content, kMessageHandlerName, nullptr);

    static WebKitSettings* settings = [] {
        WebKitSettings* shared = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(shared,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_developer_extras(shared, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(shared, FALSE);
        return shared;
    }();
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
    GObject* view_object =
        related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                        "user-content-manager", window->content, "settings",
                                        settings, nullptr))
                : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                        "user-content-manager", window->content, "settings",
                                        settings, nullptr));
    g_object_unref(window->content);  // the view holds it
    window->view = WEBKIT_WEB_VIEW(view_object);
    if (attributes.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    }
    GtkWidget* view_widget = GTK_WIDGET(window->view);
    gtk_container_add(GTK_CONTAINER(widget), view_widget);

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), window);
    g_signal_connect(widget, "destroy", G_CALLBACK(&DesktopCallbacks::destroyed), window);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), window);
    g_signal_connect(widget, "draw", G_CALLBACK(on_window_draw), window);
    g_signal_connect(view_widget, "button-press-event", G_CALLBACK(on_button_press), window);
    g_signal_connect(view_widget, "decide-policy", G_CALLBACK(&DesktopCallbacks::decide_policy),
                     window);
    g_signal_connect(view_widget, "create", G_CALLBACK(on_create), window);
    g_signal_connect(view_widget, "script-dialog", G_CALLBACK(on_script_dialog), window);
    g_signal_connect(view_widget, "context-menu", G_CALLBACK(on_context_menu), window);
    g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     window);
    if (attributes.drag_drop_enabled) {
        g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(on_drag_data_received),
                         window);
        g_signal_connect(view_widget, "drag-motion", G_CALLBACK(on_drag_motion), window);
        g_signal_connect(view_widget, "drag-leave", G_CALLBACK(on_drag_leave), window);
        g_signal_connect(view_widget, "drag-drop", G_CALLBACK(on_drag_drop), window);
    }
    gtk_widget_show(view_widget);

    windows_.emplace(attributes.label, std::move(native));
    {
        std::lock_guard lock(labels_mutex_);
        labels_.push_back(attributes.label);
    }
    webkit_web_view_load_uri(window->view, window->initial_url.c_str());

    if (attributes.visible) {
        gtk_window_set_focus_on_map(window->window, attributes.focused);
        gtk_widget_show(widget);
        if (attributes.focused) {
            gtk_window_present(window->window);
        }
    } else {
        gtk_widget_realize(widget);
    }
    return {};
}

void LinuxDesktop::window_destroyed(NativeWindow& window) {
    std::string label = window.label;
    {
        std::lock_guard lock(labels_mutex_);
        std::erase(labels_, label);
    }
    auto node = windows_.extract(label);  // freed at the end of this scope
    bool none_left = windows_.empty();
    if (none_left && loop_ && g_main_loop_is_running(loop_)) {
        // Like a desktop application whose last window closed: an exit request without
        // a code, which the application may refuse.
        queue_.post([this] { exit_request_on_main(std::nullopt); });
    }
}

std::vector<std::string> LinuxDesktop::window_labels() {
    std::lock_guard lock(labels_mutex_);
    return labels_;
}

bool LinuxDesktop::has_window(const std::string& label) {
    std::lock_guard lock(labels_mutex_);
    return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

Status LinuxDesktop::show(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        gtk_widget_show(GTK_WIDGET(window.window));
        return {};
    });
}

Status LinuxDesktop::hide(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        gtk_widget_hide(GTK_WIDGET(window.window));
        return {};
    });
}

Status LinuxDesktop::close(const std::string& label) {
    return on_window_status(label, [this](NativeWindow& window) -> Status {
        if (window.intercept_close) {
            // The page decides; it answers with finish_close_request.
            window.close_pending = true;
            deliver(window, kCloseRequestedEvent, Json(nullptr), std::nullopt);
            return {};
        }
        gtk_widget_destroy(GTK_WIDGET(window.window));
        return {};
    });
}

Status LinuxDesktop::destroy(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        gtk_widget_destroy(GTK_WIDGET(window.window));
        return {};
    });
}

Status LinuxDesktop::set_focus(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        gtk_window_present(window.window);
        return {};
    });
}

Result<bool> LinuxDesktop::is_visible(const std::string& label) {
    return on_window<bool>(label, [](NativeWindow& window) -> Result<bool> {
        return gtk_widget_get_visible(GTK_WIDGET(window.window)) != FALSE;
    });
}

Result<PhysicalPosition> LinuxDesktop::outer_position(const std::string& label) {
    return on_window<PhysicalPosition>(label, [](NativeWindow& window) -> Result<PhysicalPosition> {
        int x = 0;
        int y = 0;
        gtk_window_get_position(window.window, &x, &y);
        return PhysicalPosition{x * window.scale(), y * window.scale()};
    });
}

Result<PhysicalSize> LinuxDesktop::outer_size(const std::string& label) {
    return on_window<PhysicalSize>(label, [](NativeWindow& window) -> Result<PhysicalSize> {
        int width = 0;
        int height = 0;
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window));
        if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(window.window))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk_window, &frame);
            width = frame.width;
            height = frame.height;
        } else {
            gtk_window_get_size(window.window, &width, &height);
        }
        return PhysicalSize{static_cast<uint32_t>(std::max(0, width) * window.scale()),
                            static_cast<uint32_t>(std::max(0, height) * window.scale())};
    });
}

Result<PhysicalSize> LinuxDesktop::inner_size(const std::string& label) {
    return on_window<PhysicalSize>(label, [](NativeWindow& window) -> Result<PhysicalSize> {
        int width = 0;
        int height = 0;
        gtk_window_get_size(window.window, &width, &height);
        return PhysicalSize{static_cast<uint32_t>(std::max(0, width) * window.scale()),
                            static_cast<uint32_t>(std::max(0, height) * window.scale())};
    });
}

Result<double> LinuxDesktop::scale_factor(const std::string& label) {
    return on_window<double>(label, [](NativeWindow& window) -> Result<double> {
        return static_cast<double>(window.scale());
    });
}

Status LinuxDesktop::set_outer_position(const std::string& label, PhysicalPosition position) {
    return on_window_status(label, [position](NativeWindow& window) -> Status {
        int scale = window.scale();
        gtk_window_move(window.window, to_logical(position.x, scale),
                        to_logical(position.y, scale));
        return {};
    });
}

namespace {
void resize_logical(NativeWindow& window, int width, int height) {
    width = std::max(1, width);
    height = std::max(1, height);
    if (!window.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(window.window), width, height);
    }
    gtk_window_resize(window.window, width, height);
}
}  // namespace

Status LinuxDesktop::set_inner_size(const std::string& label, PhysicalSize size) {
    return on_window_status(label, [size](NativeWindow& window) -> Status {
        int scale = window.scale();
        resize_logical(window, to_logical(size.width, scale), to_logical(size.height, scale));
        return {};
    });
}

Status LinuxDesktop::set_inner_size_logical(const std::string& label, LogicalSize size) {
    return on_window_status(label, [size](NativeWindow& window) -> Status {
        resize_logical(window, static_cast<int>(std::lround(size.width)),
                       static_cast<int>(std::lround(size.height)));
        return {};
    });
}

Status LinuxDesktop::set_always_on_top(const std::string& label, bool value) {
    return on_window_status(label, [value](NativeWindow& window) -> Status {
        window.always_on_top = value;
        gtk_window_set_keep_above(window.window, value);
        return {};
    });
}

Status LinuxDesktop::set_visible_on_all_workspaces(const std::string& label, bool value) {
    return on_window_status(label, [value](NativeWindow& window) -> Status {
        if (value) {
            gtk_window_stick(window.window);
        } else {
            gtk_window_unstick(window.window);
        }
        return {};
    });
}

Status LinuxDesktop::set_backdrop(const std::string& label, double corner_radius) {
    return on_window_status(label, [corner_radius](NativeWindow& window) -> Status {
        window.backdrop_radius = corner_radius;
        gtk_widget_queue_draw(GTK_WIDGET(window.window));
        return {};
    });
}

Status LinuxDesktop::start_dragging(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        GdkEvent* press = window.last_press;
        if (!press) {
            return fail("no pointer press to start a window drag from");
        }
        // Only while the button is still down: a move started after the release would
        // follow the pointer until the next click.
        GdkDevice* pointer = gdk_seat_get_pointer(
            gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window.window))));
        GdkModifierType mask{};
        gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
        if (!(mask & GDK_BUTTON1_MASK)) {
            return {};
        }
        gtk_window_begin_move_drag(window.window, 1, static_cast<int>(press->button.x_root),
                                   static_cast<int>(press->button.y_root), press->button.time);
        return {};
    });
}

Status LinuxDesktop::set_intercept_close(const std::string& label, bool enabled) {
    return on_window_status(label, [enabled](NativeWindow& window) -> Status {
        window.intercept_close = enabled;
        return {};
    });
}

Status LinuxDesktop::center(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window))) {
            monitor = gdk_display_get_monitor_at_window(display, gdk_window);
        }
        if (!monitor) {
            monitor = gdk_display_get_primary_monitor(display);
        }
        if (!monitor && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (!monitor) {
            return fail("no monitor to centre the window on");
        }
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        int width = 0;
        int height = 0;
        gtk_window_get_size(window.window, &width, &height);
        gtk_window_move(window.window, work.x + (work.width - width) / 2,
                        work.y + (work.height - height) / 2);
        return {};
    });
}

Result<bool> LinuxDesktop::is_focused(const std::string& label) {
    return on_window<bool>(label, [](NativeWindow& window) -> Result<bool> {
        return gtk_window_is_active(window.window) != FALSE;
    });
}

Result<std::string> LinuxDesktop::title(const std::string& label) {
    return on_window<std::string>(label, [](NativeWindow& window) -> Result<std::string> {
        const char* text = gtk_window_get_title(window.window);
        return std::string(text ? text : "");
    });
}

Result<bool> LinuxDesktop::is_decorated(const std::string& label) {
    return on_window<bool>(label, [](NativeWindow& window) -> Result<bool> {
        return gtk_window_get_decorated(window.window) != FALSE;
    });
}

Result<bool> LinuxDesktop::is_resizable(const std::string& label) {
    return on_window<bool>(label, [](NativeWindow& window) -> Result<bool> {
        return gtk_window_get_resizable(window.window) != FALSE;
    });
}

Result<bool> LinuxDesktop::is_always_on_top(const std::string& label) {
    return on_window<bool>(
        label, [](NativeWindow& window) -> Result<bool> { return window.always_on_top; });
}

GtkWidget* LinuxDesktop::web_view_widget(const std::string& label) {
    NativeWindow* window = find(label);
    return window ? GTK_WIDGET(window->view) : nullptr;
}

GtkWindow* LinuxDesktop::gtk_window(const std::string& label) {
    NativeWindow* window = find(label);
    return window ? window->window : nullptr;
}

GdkEvent* LinuxDesktop::last_button_press(const std::string& label) {
    NativeWindow* window = find(label);
    return window ? window->last_press : nullptr;
}

// ---- pointer and monitors -------------------------------------------------------------

Result<CursorPosition> LinuxDesktop::cursor_position() {
    std::optional<Result<CursorPosition>> result;
    auto ran = queue_.run([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            result = fail("no display");
            return;
        }
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        double x = 0;
        double y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        int scale = display_scale();
        result = CursorPosition{x * scale, y * scale};
    });
    if (!ran) {
        return fail(ran.error());
    }
    return *result;
}

Result<std::optional<Monitor>> LinuxDesktop::current_monitor(const std::string& label) {
    return on_window<std::optional<Monitor>>(
        label, [](NativeWindow& window) -> Result<std::optional<Monitor>> {
            int x = 0;
            int y = 0;
            int width = 0;
            int height = 0;
            gtk_window_get_position(window.window, &x, &y);
            gtk_window_get_size(window.window, &width, &height);
            int scale = window.scale();
            if (auto found =
                    monitor_containing((x + width / 2.0) * scale, (y + height / 2.0) * scale)) {
                return found;
            }
            GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window));
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
            if (!gdk_window) {
                return std::optional<Monitor>();
            }
            GdkMonitor* nearest = gdk_display_get_monitor_at_window(display, gdk_window);
            for (int i = 0; nearest && i < gdk_display_get_n_monitors(display); ++i) {
                if (gdk_display_get_monitor(display, i) == nearest) {
                    return std::optional<Monitor>(describe_monitor(nearest, i));
                }
            }
            return std::optional<Monitor>();
        });
}

Result<std::optional<Monitor>> LinuxDesktop::monitor_from_point(double x, double y) {
    std::optional<Monitor> found;
    auto ran = queue_.run([&] { found = monitor_containing(x, y); });
    if (!ran) {
        return fail(ran.error());
    }
    return found;
}

Result<std::vector<Monitor>> LinuxDesktop::available_monitors() {
    std::vector<Monitor> monitors;
    auto ran = queue_.run([&] { monitors = all_monitors(); });
    if (!ran) {
        return fail(ran.error());
    }
    return monitors;
}

Result<std::optional<Monitor>> LinuxDesktop::primary_monitor() {
    std::optional<Monitor> found;
    auto ran = queue_.run([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            return;
        }
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            if (monitor == primary || (!primary && i == 0)) {
                found = describe_monitor(monitor, i);
                return;
            }
        }
    });
    if (!ran) {
        return fail(ran.error());
    }
    return found;
}

// ---- the bridge -----------------------------------------------------------------------

void LinuxDesktop::handle_page_message(NativeWindow& window, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

    Json message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        message = Json::parse(text ? text : "", nullptr, false);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        pending->answer(false, Json("malformed bridge message"));
        return;
    }
    pending->command = message["cmd"].get<std::string>();
    const char* uri = webkit_web_view_get_uri(window.view);
    bool local = is_local_page(uri ? uri : "");

    CommandCall call;
    call.name = pending->command;
    call.args = message.contains("args") ? message["args"] : Json::object();
    call.window = window.label;
    call.responder = Responder([this, pending](bool ok, Json value) {
        // Answers always go through the loop: the page is answered on the main thread,
        // whichever thread the command finished on.
        auto posted =
            queue_.post([pending, ok, value = std::move(value)] { pending->answer(ok, value); });
        (void)posted;
    });
    dispatch_command(window, std::move(call), local);
    (void)pending;
}

void LinuxDesktop::dispatch_command(NativeWindow& window, CommandCall call, bool local_origin) {
    const std::string name = call.name;
    if (name == "plugin:window|destroy" && window.close_pending && local_origin) {
        // The page let a close request pass: the bridge completes the close itself, so
        // no page needs the destroy grant for it.
        gtk_widget_destroy(GTK_WIDGET(window.window));
        call.responder.resolve(Json(nullptr));
        return;
    }
    if (name.starts_with("plugin:")) {
        const PermissionCheck* permissions = setup_.permissions;
        if (!permissions || !permissions->allows(window.label, name, local_origin)) {
            call.responder.reject(command_not_allowed_message(name));
            return;
        }
        if (!platform_commands_ || !app_) {
            call.responder.reject(fmt::format("{} is not supported on this platform", name));
            return;
        }
        platform_commands_(*app_, std::move(call));
        return;
    }
    // A page that is not our own may call nothing, the application's commands included.
    if (!local_origin) {
        call.responder.reject(command_not_allowed_message(name));
        return;
    }
    if (!setup_.commands || !app_) {
        call.responder.reject(fmt::format("command {} not found", name));
        return;
    }
    // The handler owns the call. When it does not know the name, the responder it drops
    // answers while it returns; that answer is deferred to the loop and rewritten there.
    auto unknown = std::make_shared<bool>(false);
    auto original = std::make_shared<Responder>(std::move(call.responder));
    call.responder = Responder([this, original, unknown, name](bool ok, Json value) {
        auto posted = queue_.post([original, unknown, name, ok, value] {
            if (*unknown) {
                original->reject(fmt::format("command {} not found", name));
            } else if (ok) {
                original->resolve(value);
            } else {
                original->reject(value.is_string() ? value.get<std::string>() : value.dump());
            }
        });
        (void)posted;
    });
    if (!setup_.commands(*app_, std::move(call))) {
        *unknown = true;
    }
}

void LinuxDesktop::deliver(NativeWindow& window, const std::string& event, const Json& payload,
                           const std::optional<std::string>& source) {
    std::string script = event_script(event, payload, source);
    if (!window.page_loaded) {
        window.held_events.push_back(std::move(script));
        return;
    }
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

Status LinuxDesktop::emit_all(const std::string& event, const Json& payload) {
    return queue_.post([this, event, payload] {
        for (auto& [label, window] : windows_) {
            deliver(*window, event, payload, std::nullopt);
        }
    });
}

Status LinuxDesktop::emit_to(const std::string& label, const std::string& event,
                             const Json& payload) {
    if (!has_window(label)) {
        return fail(no_window(label));
    }
    return queue_.post([this, label, event, payload] {
        if (NativeWindow* window = find(label)) {
            deliver(*window, event, payload, std::nullopt);
        }
    });
}

Status LinuxDesktop::emit_from(const std::string& source, std::optional<std::string> target,
                               const std::string& event, const Json& payload) {
    if (target && !has_window(*target)) {
        return fail(no_window(*target));
    }
    return queue_.post([this, source, target, event, payload] {
        for (auto& [label, window] : windows_) {
            if (!target || *target == label) {
                deliver(*window, event, payload, source);
            }
        }
    });
}

}  // namespace vt::linux_backend

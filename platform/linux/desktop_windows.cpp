#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "platform/linux/asset_scope.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/native_window.h"
#include "platform/linux/page_scripts.h"
#include "platform/linux/startup_trace.h"
#include "platform/linux/web_views.h"
#include "platform/linux/x11_session.h"
#include "platform/page_contract.h"

namespace vt::linux_backend {

namespace {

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

// Moves the window to the middle of the work area of its monitor (the primary one before
// it is shown). A position asked for before the window is shown is one the window manager
// keeps (KWin ignores the toolkit's own centring of a window that is not shown yet).
bool move_to_centre(NativeWindow& native, int width, int height) {
    GtkWindow* window = native.window;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        gdk_window && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    }
    if (!monitor) {
        monitor = gdk_display_get_primary_monitor(display);
    }
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) {
        return false;
    }
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    move_window(native, work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
    return true;
}

// The window's type as the window manager sees it. A realized window's is changed on the
// window itself: the toolkit passes its own on only when it realizes one.
void set_window_type(GtkWindow* window, GdkWindowTypeHint type) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native) {
        gtk_window_set_type_hint(window, type);
    } else if (gdk_window_get_type_hint(native) != type) {
        gdk_window_set_type_hint(native, type);
    }
}

}  // namespace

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
        return fail(ErrorKind::invalid_input, "a window needs a label");
    }
    if (find(attributes.label)) {
        return fail(ErrorKind::already_exists,
                    fmt::format("a window labelled `{}` already exists", attributes.label));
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
    }
    // Every window is painted in the page's theme, not the toolkit's, from its first frame.
    gtk_widget_set_app_paintable(widget, TRUE);
    gtk_window_set_keep_above(window->window, attributes.always_on_top);
    window->above_own_windows = attributes.above_own_windows;
    if (attributes.above_own_windows) {
        g_signal_connect(widget, "notify::is-active",
                         G_CALLBACK(&DesktopCallbacks::activation_changed), window);
    }
    window->focused_when_shown = attributes.focused;
    window->creation = ++windows_created_;
    window->on_all_workspaces = attributes.visible_on_all_workspaces;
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
        move_window(*window, static_cast<int>(std::lround(*attributes.x)),
                    static_cast<int>(std::lround(*attributes.y)));
    } else if (attributes.centered && !move_to_centre(*window, width, height)) {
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

    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
    window->view = new_web_view(related, window->content, [this] { return web_context(); });
    g_object_unref(window->content);  // the view holds it
    apply_view_background(*window);
    GtkWidget* view_widget = GTK_WIDGET(window->view);
    gtk_container_add(GTK_CONTAINER(widget), view_widget);

    if (attributes.resizable && !attributes.decorations) {
        connect_resize_edges(*window);
    }
    connect_window_signals(*window, attributes.drag_drop_enabled);
    gtk_widget_show(view_widget);

    windows_.emplace(attributes.label, std::move(native));
    {
        std::lock_guard lock(labels_mutex_);
        labels_.push_back(attributes.label);
    }
    trace_startup(("window created " + attributes.label).c_str());
    webkit_web_view_load_uri(window->view, window->initial_url.c_str());

    // Also for a window shown later: a window manager gives a mapped window the focus
    // unless it is told not to.
    gtk_window_set_focus_on_map(window->window, attributes.focused);
    if (attributes.visible && window->above_own_windows) {
        // Before the map: a window manager places a window by the state it maps with.
        keep_above_own_windows(*window);
    }
    if (attributes.visible) {
        if (attributes.focused &&
            x_server_is_xwayland(gtk_widget_get_display(GTK_WIDGET(window->window)))) {
            // Under Xwayland a window shown without the user's time opens unfocused.
            present_at_user_time(window->window, user_event_time_);
        } else {
            gtk_widget_show(widget);
            if (attributes.focused) {
                gtk_window_present(window->window);
            }
        }
    } else {
        gtk_widget_realize(widget);
    }
    window_shown(*window);
    return {};
}

// Window managers keep a transient above its parent and in the parent's layer, so a window
// made the transient of an always-on-top window opens above it. It then stays in the
// layer above every other application too: so it is that transient only while it is the
// active window (or about to be, when it is shown), and an ordinary window otherwise,
// which another application's window may cover. (A transient of the whole window group
// would cover every window, but window managers already treat utility windows as group
// transients and stack no group transient above another.)
//
// mutter stacks such a transient under its parent and moves the parent's all-workspaces
// state to it, for good, and raises a window whose always-on-top state is cleared. There
// the window is nobody's transient and never always on top: while it is active it is a
// dialog, which mutter lifts into the highest layer of its application's windows (the
// always-on-top shelves' layer); once another window is active it is an ordinary window
// again, which drops back to the ordinary layer where it was in the stacking order, under
// the window the user turned to.
void LinuxDesktop::keep_above_own_windows(NativeWindow& window) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window.window));
    bool mapped = shown && gtk_widget_get_mapped(GTK_WIDGET(window.window));
    if (window_manager_is_mutter(gtk_widget_get_screen(GTK_WIDGET(window.window)))) {
        set_window_type(window.window, GDK_WINDOW_TYPE_HINT_DIALOG);
        if (mapped) {
            gdk_window_raise(shown);
        }
        return;
    }
    // The newest always-on-top window, a shown one before a hidden one.
    NativeWindow* parent = nullptr;
    auto rank = [](const NativeWindow& candidate) {
        return std::pair{gtk_widget_get_visible(GTK_WIDGET(candidate.window)) != FALSE,
                         candidate.creation};
    };
    for (auto& [label, other] : windows_) {
        if (other.get() != &window && other->always_on_top && !other->above_own_windows &&
            (!parent || rank(*other) > rank(*parent))) {
            parent = other.get();
        }
    }
    gtk_window_set_transient_for(window.window, parent ? parent->window : nullptr);
    // A window manager restacks a transient when it maps, not when its parent changes.
    if (mapped) {
        gdk_window_raise(shown);
    }
    // KWin puts a transient on every workspace its parent is on: it is asked back to the
    // current one unless it is to be on all of them itself. Only when it is on all of
    // them: openbox moves a transient's parent, and the parent's other transients, to
    // whatever workspace the transient is asked to be on.
    if (parent && mapped && !window.on_all_workspaces && window_on_all_desktops(shown)) {
        gtk_window_unstick(window.window);
    }
}

// Keeps the window's own always-on-top state, so that the window manager does not raise
// it (mutter raises a window whose state is cleared).
void DesktopCallbacks::activation_changed(GObject*, GParamSpec*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    if (gtk_window_is_active(window->window)) {
        window->desktop->keep_above_own_windows(*window);
    } else if (window_manager_is_mutter(gtk_widget_get_screen(GTK_WIDGET(window->window)))) {
        set_window_type(window->window, GDK_WINDOW_TYPE_HINT_NORMAL);
    } else {
        gtk_window_set_transient_for(window->window, nullptr);
    }
}

// A window kept above the others goes above one shown after it too, while it is active.
void LinuxDesktop::window_shown(NativeWindow& window) {
    for (auto& [label, other] : windows_) {
        if (!other->above_own_windows) {
            continue;
        }
        if (other.get() == &window ||
            (window.always_on_top && gtk_window_is_active(other->window))) {
            keep_above_own_windows(*other);
        }
    }
}

void LinuxDesktop::window_destroyed(NativeWindow& window) {
    std::string label = window.label;
    {
        std::lock_guard lock(labels_mutex_);
        std::erase(labels_, label);
    }
    auto node = windows_.extract(label);  // freed at the end of this scope
    for (auto& [other_label, other] : windows_) {
        if (other->above_own_windows && gtk_window_is_active(other->window) &&
            gtk_window_get_transient_for(other->window) == window.window) {
            keep_above_own_windows(*other);
        }
    }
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
    return on_window_status(label, [this](NativeWindow& window) -> Status {
        if (window.above_own_windows) {
            keep_above_own_windows(window);
        }
        // Under Xwayland the compositor leaves a window that is only mapped below the active
        // one and unfocused; an X11 window manager gives it the focus on its map.
        if (window.focused_when_shown &&
            x_server_is_xwayland(gtk_widget_get_display(GTK_WIDGET(window.window)))) {
            present_at_user_time(window.window, user_event_time_);
        } else {
            gtk_widget_show(GTK_WIDGET(window.window));
        }
        window_shown(window);
        return {};
    });
}

Status LinuxDesktop::hide(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        GtkWidget* widget = GTK_WIDGET(window.window);
        if (!gtk_widget_get_mapped(widget)) {
            gtk_widget_hide(widget);
            return {};
        }
        // Of a hidden window the toolkit knows only the position last asked for, not the
        // one the window manager or the user gave it since. Where it is now is asked for
        // once it is hidden: the position it reports while hidden and comes back at.
        int x = 0;
        int y = 0;
        gtk_window_get_position(window.window, &x, &y);
        gtk_widget_hide(widget);
        move_window(window, x, y);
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
    return on_window_status(label, [this](NativeWindow& window) -> Status {
        present_at_user_time(window.window, user_event_time_);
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
        move_window(window, to_logical(position.x, scale), to_logical(position.y, scale));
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
    return on_window_status(label, [this, value](NativeWindow& window) -> Status {
        window.always_on_top = value;
        gtk_window_set_keep_above(window.window, value);
        // Window managers raise a window whose always-on-top state changes (mutter both
        // ways): the active window kept above the others goes above it again.
        for (auto& [other_label, other] : windows_) {
            if (other->above_own_windows && gtk_window_is_active(other->window)) {
                keep_above_own_windows(*other);
            }
        }
        return {};
    });
}

Status LinuxDesktop::set_visible_on_all_workspaces(const std::string& label, bool value) {
    return on_window_status(label, [value](NativeWindow& window) -> Status {
        window.on_all_workspaces = value;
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

Status LinuxDesktop::start_window_move(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        GdkEvent* press = window.last_press;
        if (!press) {
            return fail(ErrorKind::not_found, "no pointer press to start a window drag from");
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

Status LinuxDesktop::intercept_close(const std::string& label, bool enabled) {
    return on_window_status(label, [enabled](NativeWindow& window) -> Status {
        window.intercept_close = enabled;
        return {};
    });
}

Status LinuxDesktop::center(const std::string& label) {
    return on_window_status(label, [](NativeWindow& window) -> Status {
        int width = 0;
        int height = 0;
        gtk_window_get_size(window.window, &width, &height);
        if (!move_to_centre(window, width, height)) {
            return fail(ErrorKind::not_found, "no monitor to centre the window on");
        }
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
            result = fail(ErrorKind::unsupported, "no display");
            return;
        }
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        double x = 0;
        double y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        int scale = display_scale();
        result = CursorPosition{x * scale, y * scale, pointer_position_is_fresh(display, pointer)};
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

}  // namespace vt::linux_backend

#include "platform/linux/linux_drag_out.h"

#include <gtk/gtk.h>

#include <fmt/format.h>
#include <algorithm>
#include <memory>

#include "platform/common/regular_file.h"
#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

namespace {

struct DragState {
    GtkWidget* widget = nullptr;
    GdkDragContext* context = nullptr;
    std::vector<std::string> uris;
    std::function<void(DragOutcome)> done;
    bool failed = false;
    // The windows the drag was over when the files were asked for (held, so that a window
    // destroyed meanwhile cannot come back at the same address), and the one dropped on.
    std::vector<GdkWindow*> asked_over;
    GdkWindow* dropped_on = nullptr;
    bool finished = false;
    std::vector<gulong> handlers;

    ~DragState() {
        for (GdkWindow* window : asked_over) {
            g_object_unref(window);
        }
        if (dropped_on) {
            g_object_unref(dropped_on);
        }
    }

    bool asked_by_drop_target() const {
        return dropped_on && std::ranges::find(asked_over, dropped_on) != asked_over.end();
    }

    void finish(DragOutcome outcome) {
        if (finished) {
            return;
        }
        finished = true;
        for (gulong handler : handlers) {
            g_signal_handler_disconnect(widget, handler);
        }
        handlers.clear();
        if (context) {
            g_signal_handlers_disconnect_by_data(context, this);
        }
        auto callback = std::move(done);
        // Freed after the signal emission that ended the drag has returned.
        g_idle_add(
            [](gpointer data) -> gboolean {
                delete static_cast<DragState*>(data);
                return G_SOURCE_REMOVE;
            },
            this);
        if (callback) {
            callback(outcome);
        }
    }
};

void on_drag_data_get(GtkWidget*, GdkDragContext* context, GtkSelectionData* data, guint, guint,
                      gpointer user_data) {
    auto* state = static_cast<DragState*>(user_data);
    if (context != state->context) {
        return;
    }
    std::vector<gchar*> uris;
    for (auto& uri : state->uris) {
        uris.push_back(uri.data());
    }
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    // Windows ask as the drag passes over them (a file manager or a web view, to choose
    // what a drop would do), at the drop (a text editor), or both.
    GdkWindow* over = gdk_drag_context_get_dest_window(context);
    if (over && std::ranges::find(state->asked_over, over) == state->asked_over.end()) {
        state->asked_over.push_back(GDK_WINDOW(g_object_ref(over)));
    }
}

void on_drop_performed(GdkDragContext* context, gint, gpointer user_data) {
    auto* state = static_cast<DragState*>(user_data);
    GdkWindow* over = gdk_drag_context_get_dest_window(context);
    if (over && !state->dropped_on) {
        state->dropped_on = GDK_WINDOW(g_object_ref(over));
    }
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer user_data) {
    auto* state = static_cast<DragState*>(user_data);
    if (context == state->context) {
        state->failed = true;
    }
    return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer user_data) {
    auto* state = static_cast<DragState*>(user_data);
    if (context == state->context) {
        // A target can finish a drop as taken without ever asking for the files (KWin's
        // Xwayland at times does for a Wayland program that got nothing), and the windows
        // the drag crossed on its way (the shelf's own web view first) asked for them: only
        // a drop whose own target asked, before or after the drop, and then kept them
        // counts, so the shelf keeps an item that went nowhere.
        bool taken =
            !state->failed && state->asked_by_drop_target() && gdk_drag_drop_succeeded(context);
        state->finish(taken ? DragOutcome::dropped : DragOutcome::cancelled);
    }
}

void on_drag_source_destroyed(GtkWidget*, gpointer user_data) {
    static_cast<DragState*>(user_data)->finish(DragOutcome::cancelled);
}

// The picture under the pointer during a drag. The page names the file, so it is read
// without blocking (a FIFO in its place is refused) and only up to a size a drag icon
// never needs.
GdkPixbuf* drag_icon_from(const std::filesystem::path& icon_png) {
    constexpr uint64_t kMaxDragIconBytes = 16 * 1024 * 1024;
    if (icon_png.empty()) {
        return nullptr;
    }
    auto bytes = read_regular_file(icon_png, kMaxDragIconBytes);
    if (!bytes) {
        return nullptr;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                           bytes->size(), nullptr);
    // Closed in every case: an unclosed loader warns when it is freed.
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon) {
        g_object_ref(icon);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace

Status LinuxDragOut::start_drag(const std::string& window_label,
                                const std::vector<std::string>& paths,
                                const std::filesystem::path& icon_png,
                                std::function<void(DragOutcome)> done) {
    if (paths.empty()) {
        return fail(ErrorKind::invalid_input, "nothing to drag");
    }
    Status status;
    auto ran = desktop_.run_on_main_thread([&] {
        GtkWidget* widget = desktop_.web_view_widget(window_label);
        if (!widget) {
            status = fail(no_such_window(window_label));
            return;
        }
        auto* state = new DragState;
        state->widget = widget;
        state->done = std::move(done);
        for (const auto& path : paths) {
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (!uri) {
                delete state;
                status =
                    fail(ErrorKind::invalid_input, fmt::format("not an absolute path: {}", path));
                return;
            }
            state->uris.emplace_back(uri);
            g_free(uri);
        }
        state->handlers = {
            g_signal_connect(widget, "drag-data-get", G_CALLBACK(on_drag_data_get), state),
            g_signal_connect(widget, "drag-failed", G_CALLBACK(on_drag_failed), state),
            g_signal_connect(widget, "drag-end", G_CALLBACK(on_drag_end), state),
            g_signal_connect(widget, "destroy", G_CALLBACK(on_drag_source_destroyed), state),
        };
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        state->context = gtk_drag_begin_with_coordinates(
            widget, targets, GDK_ACTION_COPY, 1, desktop_.last_button_press(window_label), -1, -1);
        gtk_target_list_unref(targets);
        if (!state->context) {
            state->done = nullptr;
            state->finish(DragOutcome::cancelled);
            status = fail(ErrorKind::other, "the drag could not be started");
            return;
        }
        g_signal_connect(state->context, "drop-performed", G_CALLBACK(on_drop_performed), state);
        if (GdkPixbuf* icon = drag_icon_from(icon_png)) {
            gtk_drag_set_icon_pixbuf(state->context, icon, gdk_pixbuf_get_width(icon) / 2,
                                     gdk_pixbuf_get_height(icon) / 2);
            g_object_unref(icon);
        }
    });
    if (!ran) {
        return ran;
    }
    return status;
}

}  // namespace vt::linux_backend

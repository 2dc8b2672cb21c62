/*
 * Shows GTK message dialogs and folder choosers on the desktop's main thread, and hands each
 * answer back on a DialogThread of its own. Each request is posted to the main thread. If that
 * post fails, the callback is called at once on the dialog thread with a refusal: false, or no
 * path. On the main thread the dialog is built and the callback is moved into a heap answer record
 * tied to the response signal. The response handler frees that record, disposes of the dialog and
 * posts the result to the dialog thread. When the toolkit's own chooser window can be found,
 * handlers on its show and configure signals keep it and its frame inside the work area of its
 * monitor.
 */
#include "platform/linux/linux_dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

// Starts the single worker at once. It sleeps until work is queued or stopping is set, and runs
// items one at a time in the order they were posted.
DialogThread::DialogThread() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The queue is empty here only when stopping is set, so work already queued when the
            // destructor runs is still done before the thread ends.
            if (queue_.empty()) {
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released while the work runs, so post can add more meanwhile, including
            // from a callback running on this same thread, which would otherwise block on mutex_.
            lock.unlock();
            work();
            lock.lock();
        }
    });
}

// stopping_ is set under the lock so the worker cannot miss the wake-up between its predicate
// check and its wait. The join then waits for every item still queued, so destroying this from one
// of its own callbacks would make the thread wait on itself.
DialogThread::~DialogThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

// Callable from any thread. notify_one is enough because only the one worker ever waits on ready_.
void DialogThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

namespace {

// Heap record given as the response signal's data. It is owned from the connection until
// on_message_response takes it back into a unique_ptr, so it is freed once, when the dialog
// answers.
struct MessageAnswer {
    DialogThread* thread;
    std::function<void(bool)> done;
};

// Only the OK button's response counts as yes; Cancel, closing the window or Escape give other
// codes and so false. The dialog is destroyed here on the main thread, and the caller's callback
// runs later on the dialog thread, never on the toolkit's thread.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageAnswer> answer(static_cast<MessageAnswer*>(data));
    bool ok = response == GTK_RESPONSE_OK;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    answer->thread->post([done = std::move(answer->done), ok] { done(ok); });
}

struct FolderAnswer {
    DialogThread* thread;
    std::function<void(std::optional<std::string>)> done;
};

// A path is given only on accept and only when the chooser yields a local filename; anything else
// gives no value. The unref drops the reference taken when the native chooser was made.
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FolderAnswer> answer(static_cast<FolderAnswer*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    g_object_unref(dialog);
    answer->thread->post([done = std::move(answer->done), chosen] { done(chosen); });
}

// The toolkit's own chooser behind a GtkFileChooserNative, made with it: the file chooser
// dialog among the top-level windows that were not there before. None when the desktop's
// portal shows the chooser instead.
GtkWindow* chooser_dialog_made_since(GList* before) {
    GtkWindow* found = nullptr;
    GList* now = gtk_window_list_toplevels();
    for (GList* item = now; item; item = item->next) {
        // Windows that were already in the list taken before the native chooser was made are
        // skipped, so a chooser left open earlier is not picked up.
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && !g_list_find(before, item->data)) {
            found = GTK_WINDOW(item->data);
        }
    }
    // Only the list cells are freed; the windows in it are not unreferenced here.
    g_list_free(now);
    return found;
}

// Returns the monitor of the dialog's parent when that parent is mapped and has a GdkWindow;
// otherwise the monitor at the pointer position of the display's default seat.
GdkMonitor* monitor_for(GtkWindow* dialog) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
    GtkWindow* parent = gtk_window_get_transient_for(dialog);
    GdkWindow* parent_window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
    if (parent_window && gtk_widget_get_mapped(GTK_WIDGET(parent))) {
        return gdk_display_get_monitor_at_window(display, parent_window);
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr,
                            &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

// The toolkit sizes its chooser from the size the last one was left at (or a default over
// 1000 x 800 pixels) and centres it on its parent, with no regard to the room on the
// screen: once it is shown, it is made to fit the work area of its monitor, still centred
// on its parent as far as that allows.
void keep_on_monitor(GtkWidget* widget, gpointer) {
    // Gap in pixels kept between the dialog and each edge of the work area.
    constexpr int kMargin = 8;
    auto* dialog = GTK_WINDOW(widget);
    GdkMonitor* monitor = monitor_for(dialog);
    if (!monitor) {
        return;
    }
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int width = 0;
    int height = 0;
    gtk_window_get_size(dialog, &width, &height);
    // The size is clamped to the work area less both margins and never goes below 1. For example,
    // a 1000 x 800 chooser on a 1366 x 728 work area becomes 1000 x 712. On a work area narrower
    // than 16 pixels the limit would be negative, hence the floor.
    width = std::max(1, std::min(width, work.width - 2 * kMargin));
    height = std::max(1, std::min(height, work.height - 2 * kMargin));
    gtk_window_resize(dialog, width, height);

    // The work area's centre is the default; the centre of a mapped parent replaces it.
    int centre_x = work.x + work.width / 2;
    int centre_y = work.y + work.height / 2;
    if (GtkWindow* parent = gtk_window_get_transient_for(dialog);
        parent && gtk_widget_get_mapped(GTK_WIDGET(parent))) {
        int parent_x = 0;
        int parent_y = 0;
        int parent_width = 0;
        int parent_height = 0;
        gtk_window_get_position(parent, &parent_x, &parent_y);
        gtk_window_get_size(parent, &parent_width, &parent_height);
        centre_x = parent_x + parent_width / 2;
        centre_y = parent_y + parent_height / 2;
    }
    // Clamps wanted into [low, high]; low wins when the dialog is wider than the room, that is
    // when high < low.
    auto fit = [](int wanted, int low, int high) { return std::max(low, std::min(wanted, high)); };
    // Example: work area at x 0, width 1366, dialog width 1000, parent centred at 1300. The wanted
    // x is 800 and high is 1366 - 1000 - 8 = 358, so the dialog goes to 358, flush with the right
    // margin.
    gtk_window_move(
        dialog, fit(centre_x - width / 2, work.x + kMargin, work.x + work.width - width - kMargin),
        fit(centre_y - height / 2, work.y + kMargin, work.y + work.height - height - kMargin));
}

// A window manager frames the chooser once it is shown, and the frame's title bar and borders
// were not counted above: whenever the frame, as placed, reaches past the work area, the
// chooser is made smaller and moved by what the frame adds. A few rounds at most, so a
// window manager that will not have it so is not asked for ever.
gboolean keep_frame_on_monitor(GtkWidget* widget, GdkEventConfigure*, gpointer) {
    constexpr int kMargin = 8;
    constexpr int kMostRounds = 4;
    auto* dialog = GTK_WINDOW(widget);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkMonitor* monitor = monitor_for(dialog);
    // Rounds are counted on the widget itself, so the count carries across configure events and is
    // never reset for the dialog's life. Absent data reads as 0.
    int rounds = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "vt-frame-rounds"));
    // With no GdkWindow yet, or with the rounds used up, the dialog is left as it is.
    if (!window || !monitor || rounds >= kMostRounds) {
        return FALSE;
    }
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    // When the frame is already inside the work area nothing changes and no round is spent.
    if (frame.x >= work.x && frame.y >= work.y && frame.x + frame.width <= work.x + work.width &&
        frame.y + frame.height <= work.y + work.height) {
        return FALSE;
    }
    // The resize and move below raise further configure events that come back here, which is why
    // each attempt is counted before it is made.
    g_object_set_data(G_OBJECT(widget), "vt-frame-rounds", GINT_TO_POINTER(rounds + 1));
    int width = 0;
    int height = 0;
    gtk_window_get_size(dialog, &width, &height);
    // This is what the frame adds to the client size, clamped at 0. For example, a frame 1016 wide
    // around a 1000-wide window adds 16.
    const int extra_width = std::max(0, frame.width - width);
    const int extra_height = std::max(0, frame.height - height);
    // The client size shrinks so that client plus frame fits inside the margins. A 1366 work area
    // with 16 of frame allows at most 1366 - 16 - 16 = 1334.
    width = std::max(1, std::min(width, work.width - 2 * kMargin - extra_width));
    height = std::max(1, std::min(height, work.height - 2 * kMargin - extra_height));
    gtk_window_resize(dialog, width, height);
    auto fit = [](int wanted, int low, int high) { return std::max(low, std::min(wanted, high)); };
    // The frame's corner: the position a window manager gives a window of this gravity.
    gtk_window_move(
        dialog, fit(frame.x, work.x + kMargin, work.x + work.width - width - extra_width - kMargin),
        fit(frame.y, work.y + kMargin, work.y + work.height - height - extra_height - kMargin));
    // Returning FALSE lets the configure event go on to the toolkit's own handling.
    return FALSE;
}

}  // namespace

void LinuxDialogs::show_message(MessageDialog dialog, std::function<void(bool ok)> done) {
    auto shared_done = std::make_shared<std::function<void(bool)>>(std::move(done));
    // The callback sits in a shared holder so that either this task or the fallback below can
    // reach it. The fallback is used only when post_to_main_thread reports failure. Capturing this
    // requires the object to outlive the posted task.
    auto posted = desktop_.post_to_main_thread([this, dialog, shared_done] {
        GtkWindow* parent =
            dialog.parent_window ? desktop_.gtk_window(*dialog.parent_window) : nullptr;
        // The warning and error kinds keep their type. Otherwise a cancel label turns the dialog
        // into a question, and one without a cancel label is info.
        GtkMessageType type = dialog.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                              : dialog.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                              : dialog.cancel_label              ? GTK_MESSAGE_QUESTION
                                                                 : GTK_MESSAGE_INFO;
        // With a title, the title is the primary text and the message becomes secondary text;
        // without one, the message is the primary text. The "%s" format keeps any % in the text
        // literal.
        GtkWidget* native = gtk_message_dialog_new(
            parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0), type,
            GTK_BUTTONS_NONE, "%s",
            dialog.title.empty() ? dialog.message.c_str() : dialog.title.c_str());
        if (!dialog.title.empty()) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(native), "%s",
                                                     dialog.message.c_str());
            gtk_window_set_title(GTK_WINDOW(native), dialog.title.c_str());
        }
        if (dialog.cancel_label) {
            gtk_dialog_add_button(GTK_DIALOG(native), dialog.cancel_label->c_str(),
                                  GTK_RESPONSE_CANCEL);
        }
        gtk_dialog_add_button(GTK_DIALOG(native), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(native), GTK_RESPONSE_OK);
        gtk_window_set_keep_above(GTK_WINDOW(native), TRUE);
        // The callback is moved out of the shared holder here, leaving the holder empty. Ownership
        // of answer passes to on_message_response.
        auto* answer = new MessageAnswer{&thread_, std::move(*shared_done)};
        g_signal_connect(native, "response", G_CALLBACK(on_message_response), answer);
        gtk_window_present(GTK_WINDOW(native));
    });
    // When the main thread took no task, the caller still hears back, with false, on the dialog
    // thread. The emptiness check covers a caller that passed no function.
    if (!posted) {
        thread_.post([shared_done] {
            if (*shared_done)
                (*shared_done)(false);
        });
    }
}

void LinuxDialogs::pick_folder(std::optional<std::string> parent_window, std::string title,
                               std::function<void(std::optional<std::string>)> done) {
    auto shared_done =
        std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    auto posted = desktop_.post_to_main_thread([this, parent_window, title, shared_done] {
        GtkWindow* parent = parent_window ? desktop_.gtk_window(*parent_window) : nullptr;
        // A snapshot of the top-level windows is taken before the native chooser is made, so the
        // new toolkit dialog can be told from older ones. When no such dialog is found, no fitting
        // handlers are attached.
        GList* toplevels = gtk_window_list_toplevels();
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.empty() ? "Choose a folder" : title.c_str(), parent,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        if (GtkWindow* dialog = chooser_dialog_made_since(toplevels)) {
            // Connected after the default handler, so it runs once the toolkit has shown and sized
            // the dialog.
            g_signal_connect_after(dialog, "show", G_CALLBACK(keep_on_monitor), nullptr);
            g_signal_connect(dialog, "configure-event", G_CALLBACK(keep_frame_on_monitor), nullptr);
        }
        g_list_free(toplevels);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
        // Without a folder the chooser opens in its list of recent files, where a typed
        // path cannot be chosen.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
        // The chooser is modal only when it has a parent to be modal to.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
        auto* answer = new FolderAnswer{&thread_, std::move(*shared_done)};
        g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), answer);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    // When the main thread took no task, the caller gets no path, on the dialog thread.
    if (!posted) {
        thread_.post([shared_done] {
            if (*shared_done)
                (*shared_done)(std::nullopt);
        });
    }
}

}  // namespace vt::linux_backend

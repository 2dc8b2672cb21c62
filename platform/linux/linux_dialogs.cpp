#include "platform/linux/linux_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

DialogThread::DialogThread() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    });
}

DialogThread::~DialogThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

void DialogThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

namespace {

struct MessageAnswer {
    DialogThread* thread;
    std::function<void(bool)> done;
};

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

}  // namespace

void LinuxDialogs::show_message(MessageDialog dialog, std::function<void(bool ok)> done) {
    auto shared_done = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto posted = desktop_.post_to_main_thread([this, dialog, shared_done] {
        GtkWindow* parent =
            dialog.parent_window ? desktop_.gtk_window(*dialog.parent_window) : nullptr;
        GtkMessageType type = dialog.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                              : dialog.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                              : dialog.cancel_label              ? GTK_MESSAGE_QUESTION
                                                                 : GTK_MESSAGE_INFO;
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
        auto* answer = new MessageAnswer{&thread_, std::move(*shared_done)};
        g_signal_connect(native, "response", G_CALLBACK(on_message_response), answer);
        gtk_window_present(GTK_WINDOW(native));
    });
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
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.empty() ? "Choose a folder" : title.c_str(), parent,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
        auto* answer = new FolderAnswer{&thread_, std::move(*shared_done)};
        g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), answer);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    if (!posted) {
        thread_.post([shared_done] {
            if (*shared_done)
                (*shared_done)(std::nullopt);
        });
    }
}

}  // namespace vt::linux_backend

/*
 * Provides the Linux desktop services on top of GTK, GIO and D-Bus: clipboard access, message and
 * folder dialogs, opening and revealing files, an XDG autostart entry, file-type icons, an updater
 * that always fails, and dragging files out of a window. Clipboard reads and writes and drag
 * set-up run synchronously through desktop_.run_on_main_thread and capture their results by
 * reference. Dialogs are built asynchronously via desktop_.post_to_main_thread, and their answers
 * are handed to the DialogThread worker, so every `done` callback runs off the main thread. A drag
 * keeps a heap DragState that the widget's signal handlers share until the drag ends.
 */
#include "platform/linux/desktop_services.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <memory>

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

namespace {

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards. Returns its
// message, or `fallback` when there is no error or the error has no message.
std::string take_error(GError* error, const std::string& fallback) {
    if (!error) {
        return fallback;
    }
    std::string text = error->message ? error->message : fallback;
    g_error_free(error);
    return text;
}

// Copies row by row because the rowstride may exceed width times channels. For example, a 2x1 RGB
// image with stride 8 has its second pixel at source offset 3 and target offset 4. Images without
// alpha get 255. The caller guarantees 8-bit RGB, so there are at least three channels.
RgbaImage to_rgba(GdkPixbuf* pixbuf) {
    RgbaImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            const guchar* source = row + static_cast<size_t>(x) * channels;
            uint8_t* target = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
            target[3] = alpha ? source[3] : 255;
        }
    }
    return image;
}

}  // namespace

// ---- clipboard ------------------------------------------------------------------------

Result<RgbaImage> GtkClipboardService::read_image() {
    // The lambda sets `result` on every path, and it is only dereferenced after run_on_main_thread
    // has reported success.
    std::optional<Result<RgbaImage>> result;
    auto ran = desktop_.run_on_main_thread([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // Returns a new reference or null. Both format branches below unref it.
        GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
        if (!pixbuf) {
            result = fail("the clipboard holds no image");
            return;
        }
        // to_rgba copies bytes unchanged, so only 8-bit RGB can be converted correctly.
        if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
            gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
            result = fail("the clipboard image has an unsupported pixel format");
        } else {
            result = to_rgba(pixbuf);
        }
        g_object_unref(pixbuf);
    });
    // The main-thread failure is passed on, and `result` is left unread.
    if (!ran) {
        return fail(ran.error());
    }
    return std::move(*result);
}

Result<std::string> GtkClipboardService::read_text() {
    std::optional<Result<std::string>> result;
    auto ran = desktop_.run_on_main_thread([&] {
        // The returned string is newly allocated and must be released with g_free, so it is copied
        // into a std::string first.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text) {
            result = fail("the clipboard holds no text");
            return;
        }
        result = std::string(text);
        g_free(text);
    });
    if (!ran) {
        return fail(ran.error());
    }
    return std::move(*result);
}

Status GtkClipboardService::write_text(const std::string& text) {
    // The returned status is the main-thread call's own status; GTK's set and store report nothing
    // back.
    return desktop_.run_on_main_thread([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        gtk_clipboard_store(clipboard);  // a clipboard manager keeps it after we exit
    });
}

// ---- dialogs --------------------------------------------------------------------------

DialogThread::DialogThread() {
    // The worker waits for work or stop and runs each task without holding the lock, so `post` can
    // queue more work meanwhile. It returns only once stopping is set and the queue is empty, so
    // tasks queued before destruction still run.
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

// `stopping_` is set under the lock so the worker cannot miss the wake-up between checking its
// predicate and waiting. `join` then waits for the queue to drain.
DialogThread::~DialogThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

// Any thread may post. Tasks run one at a time, in the order they were posted, on the worker.
void DialogThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

namespace {

// Allocated per dialog and passed to the "response" handler, which takes ownership and deletes it.
struct MessageAnswer {
    DialogThread* thread;
    std::function<void(bool)> done;
};

// Only the OK button counts as true. Cancel, closing the window and any other response give false.
// `done` is moved into a task for the dialog thread, so it never runs on the main thread.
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

// A path is reported only for an accepted choice that has a local filename; anything else gives
// nullopt. The unref releases the reference created by gtk_file_chooser_native_new.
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

// `done` sits in a shared_ptr so that both the main-thread lambda and the fallback can reach it.
// If posting fails, `done(false)` is still delivered on the dialog thread. The message type
// follows `kind`, except that an info dialog with a cancel label becomes a question; for example,
// info with cancel "No" gives GTK_MESSAGE_QUESTION.
void GtkDialogService::show_message(MessageDialog dialog, std::function<void(bool ok)> done) {
    auto shared_done = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto posted = desktop_.post_to_main_thread([this, dialog, shared_done] {
        GtkWindow* parent =
            dialog.parent_window ? desktop_.gtk_window(*dialog.parent_window) : nullptr;
        GtkMessageType type = dialog.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                              : dialog.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                              : dialog.cancel_label              ? GTK_MESSAGE_QUESTION
                                                                 : GTK_MESSAGE_INFO;
        // With a title, the title is the primary text and the message is secondary; without one,
        // the message is the primary text. "%s" keeps any '%' in the text from being read as a
        // format directive.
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
        // Pressing Enter activates OK.
        gtk_dialog_set_default_response(GTK_DIALOG(native), GTK_RESPONSE_OK);
        gtk_window_set_keep_above(GTK_WINDOW(native), TRUE);
        // This moves `done` out of the shared slot. The fallback checks for an empty function
        // before calling it.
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

// Follows the same pattern as show_message: if posting fails, `done(std::nullopt)` is delivered on
// the dialog thread.
void GtkDialogService::pick_folder(std::optional<std::string> parent_window, std::string title,
                                   std::function<void(std::optional<std::string>)> done) {
    auto shared_done =
        std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    auto posted = desktop_.post_to_main_thread([this, parent_window, title, shared_done] {
        GtkWindow* parent = parent_window ? desktop_.gtk_window(*parent_window) : nullptr;
        // An empty title falls back to a default. The chooser is made modal only when a parent
        // window was found.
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

// ---- opener ---------------------------------------------------------------------------

Status GioOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    // Launches the default handler for the URI's scheme. The error text comes from GLib, or from
    // the fallback when GLib gives none.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return fail(take_error(error, fmt::format("could not open {}", url)));
    }
    return {};
}

Status GioOpener::open_path(const std::string& path) {
    // Only absolute paths that exist are accepted. GFile converts the path to a file URI with the
    // needed escaping.
    if (path.empty() || path.front() != '/') {
        return fail(fmt::format("not an absolute path: {}", path));
    }
    if (access(path.c_str(), F_OK) != 0) {
        return fail(fmt::format("no such file or folder: {}", path));
    }
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    Status opened = open_url(uri);
    g_free(uri);
    return opened;
}

namespace {

// Only a bus that exists: asking GLib for the session bus without one would make it
// try to start a new bus daemon.
GDBusConnection* existing_session_bus() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // A bus is known to exist when DBUS_SESSION_BUS_ADDRESS is non-empty or when
    // "$XDG_RUNTIME_DIR/bus" exists.
    bool known = address && *address;
    if (!known) {
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        known = runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
    }
    if (!known) {
        return nullptr;
    }
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

}  // namespace

// An empty list succeeds without doing anything. All paths are checked for absoluteness before any
// call is made. The code first asks FileManager1.ShowItems to select every item, using an empty
// startup id and a 5000 ms timeout. On any D-Bus failure, or when there is no bus, it opens the
// first path's parent folder instead; for example, "/home/u/a.txt" opens "/home/u".
Status GioOpener::reveal_items(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return {};
    }
    for (const auto& path : paths) {
        if (path.empty() || path.front() != '/') {
            return fail(fmt::format("not an absolute path: {}", path));
        }
    }
    if (GDBusConnection* bus = existing_session_bus()) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& path : paths) {
            GFile* file = g_file_new_for_path(path.c_str());
            gchar* uri = g_file_get_uri(file);
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
            g_object_unref(file);
        }
        GError* error = nullptr;
        // g_variant_new ends the builder and consumes its floating result, so `uris` needs no
        // separate clear.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
        // The D-Bus error is discarded; the caller sees only the fallback's own status.
        if (error) {
            g_error_free(error);
        }
    }
    std::string parent = std::filesystem::path(paths.front()).parent_path().string();
    return open_path(parent.empty() ? "/" : parent);
}

// Goes through reveal_items so a single item gets the same D-Bus attempt and fallback.
Status GioOpener::reveal_item_in_dir(const std::string& path) {
    return reveal_items({path});
}

// ---- login item -----------------------------------------------------------------------

XdgLoginItem::XdgLoginItem(std::string identifier, std::string product_name,
                           std::filesystem::path executable)
    : identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)) {}

// A relative XDG_CONFIG_HOME is ignored. For example, with it unset, HOME=/home/u and identifier
// "app", the result is /home/u/.config/autostart/app.desktop.
std::filesystem::path XdgLoginItem::entry_path() const {
    // Read at each call (not GLib's cached value), so a changed environment counts.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".config";
    }
    return base / "autostart" / (identifier_ + ".desktop");
}

std::string XdgLoginItem::exec_value(const std::string& program) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = program.find_first_of(reserved) != std::string::npos;
    std::string argument;
    for (char c : program) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            argument.push_back('\\');
        }
        if (c == '%') {
            argument.push_back('%');  // field codes
        }
        argument.push_back(c);
    }
    if (quote) {
        argument = "\"" + argument + "\"";
    }
    // The general string escapes of the format apply on top of the Exec quoting.
    std::string value;
    for (char c : argument) {
        if (c == '\\') {
            value += "\\\\";
        } else {
            value.push_back(c);
        }
    }
    return value;
}

// Writes a temporary file and renames it over the entry, so readers never see a half-written file.
// GLib then parses the result, and an entry it rejects is deleted again. The product name goes
// into Name= unchanged.
Status XdgLoginItem::enable() {
    std::filesystem::path path = entry_path();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return fail(
            fmt::format("could not create {}: {}", path.parent_path().string(), error.message()));
    }
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + product_name_ +
                        "\nExec=" + exec_value(executable_.string()) +
                        "\nTerminal=false\nNoDisplay=false\nX-GNOME-Autostart-enabled=true\n";
    std::filesystem::path temporary = path;
    // For example, pid 1234 gives "app.desktop.1234.tmp" beside the entry.
    temporary += fmt::format(".{}.tmp", getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << entry;
        // Flushing before the state check lets write errors show up before the rename.
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return fail(fmt::format("could not write {}", temporary.string()));
        }
    }
    // The rename replaces any existing entry.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return fail(fmt::format("could not write {}: {}", path.string(), error.message()));
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) {
        std::filesystem::remove(path, error);
        return fail(fmt::format("the autostart entry {} is not valid", path.string()));
    }
    g_object_unref(info);
    return {};
}

// Removing an entry that does not exist sets no error, so disabling twice succeeds.
Status XdgLoginItem::disable() {
    std::error_code error;
    std::filesystem::remove(entry_path(), error);
    if (error) {
        return fail(fmt::format("could not remove {}: {}", entry_path().string(), error.message()));
    }
    return {};
}

// Never returns an error. A missing or unparsable file, Hidden=true, or an explicit
// X-GNOME-Autostart-enabled=false each yield false. When either key is absent, that key does not
// count against the entry.
Result<bool> XdgLoginItem::is_enabled() {
    std::filesystem::path path = entry_path();
    if (!std::filesystem::exists(path)) {
        return false;
    }
    GKeyFile* file = g_key_file_new();
    bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr);
    bool enabled = loaded;
    if (loaded) {
        GError* error = nullptr;
        if (g_key_file_get_boolean(file, "Desktop Entry", "Hidden", &error)) {
            enabled = false;
        }
        g_clear_error(&error);
        gboolean autostart =
            g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &error);
        if (!error && !autostart) {
            enabled = false;
        }
        g_clear_error(&error);
    }
    g_key_file_free(file);
    return enabled;
}

// ---- file icons -----------------------------------------------------------------------

Result<std::string> GtkFileIcons::render_png(const std::string& path, uint32_t size) {
    // Sizes must be 1 to 1024. If the file cannot be queried, for example because it does not
    // exist, the type is guessed from the name alone. FORCE_SIZE scales the icon to exactly `size`
    // pixels. The generic names are tried in order only while nothing has been found. The PNG
    // bytes may contain NUL, so the string is built with an explicit length.
    if (size == 0 || size > 1024) {
        return fail(fmt::format("unsupported icon size {}", size));
    }
    GIcon* icon = nullptr;
    GFile* file = g_file_new_for_path(path.c_str());
    if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON,
                                            G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
        if (GIcon* found = g_file_info_get_icon(info)) {
            // The info's icon is only borrowed, so a reference is taken to keep it past the unref
            // of `info`.
            icon = G_ICON(g_object_ref(found));
        }
        g_object_unref(info);
    }
    g_object_unref(file);
    if (!icon) {
        gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
        // Returns a new reference, which is released after the theme lookup.
        icon = g_content_type_get_icon(type);
        g_free(type);
    }
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    int pixels = static_cast<int>(size);
    GtkIconInfo* info =
        icon ? gtk_icon_theme_lookup_by_gicon(theme, icon, pixels, GTK_ICON_LOOKUP_FORCE_SIZE)
             : nullptr;
    if (icon) {
        g_object_unref(icon);
    }
    for (const char* fallback : {"text-x-generic", "application-x-generic", "image-missing"}) {
        if (info)
            break;
        info = gtk_icon_theme_lookup_icon(theme, fallback, pixels, GTK_ICON_LOOKUP_FORCE_SIZE);
    }
    if (!info) {
        return fail(fmt::format("no icon found for {}", path));
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
    g_object_unref(info);
    if (!pixbuf) {
        return fail(take_error(error, "could not load the icon"));
    }
    gchar* buffer = nullptr;
    gsize length = 0;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        return fail(take_error(error, "could not encode the icon"));
    }
    std::string png(buffer, length);
    g_free(buffer);
    return png;
}

// ---- updater --------------------------------------------------------------------------

namespace {
constexpr const char* kNoSignedUpdates = "signed updates are not available in this build";
}

// check, download and install all fail with the same text.
Result<std::optional<AvailableUpdate>> UnavailableUpdater::check() {
    return fail(kNoSignedUpdates);
}

Result<std::string> UnavailableUpdater::download(const AvailableUpdate&) {
    return fail(kNoSignedUpdates);
}

Status UnavailableUpdater::install(const std::string&) {
    return fail(kNoSignedUpdates);
}

// ---- drag out -------------------------------------------------------------------------

namespace {

// One drag's state, shared by the four handlers on the source widget. `context` picks out events
// that belong to this drag. `finished` makes `finish` act once. The object frees itself from an
// idle callback.
struct DragState {
    GtkWidget* widget = nullptr;
    GdkDragContext* context = nullptr;
    std::vector<std::string> uris;
    std::function<void(DragOutcome)> done;
    bool failed = false;
    bool finished = false;
    std::vector<gulong> handlers;

    // Disconnects the handlers first so that no later signal reaches the state. `done` is moved
    // out before it is called. Deletion is scheduled rather than immediate, because the handler
    // calling `finish` is still using this object.
    void finish(DragOutcome outcome) {
        if (finished) {
            return;
        }
        finished = true;
        for (gulong handler : handlers) {
            g_signal_handler_disconnect(widget, handler);
        }
        handlers.clear();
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

// Hands over the URIs as the null-terminated array GTK expects. Other drags from the same widget
// are ignored.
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
}

// Only marks the failure; drag-end follows and reports it. Returning FALSE leaves GTK's usual
// failure handling in place.
gboolean on_drag_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer user_data) {
    auto* state = static_cast<DragState*>(user_data);
    if (context == state->context) {
        state->failed = true;
    }
    return FALSE;
}

// The outcome is cancelled if drag-failed came first for this context, and dropped otherwise.
void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer user_data) {
    auto* state = static_cast<DragState*>(user_data);
    if (context == state->context) {
        state->finish(state->failed ? DragOutcome::cancelled : DragOutcome::dropped);
    }
}

// A widget destroyed during the drag ends it as cancelled; the guard in `finish` turns any later
// call into a no-op.
void on_drag_source_destroyed(GtkWidget*, gpointer user_data) {
    static_cast<DragState*>(user_data)->finish(DragOutcome::cancelled);
}

}  // namespace

// An empty list fails before the main thread is involved. `status` is filled on the main thread
// and read only after a successful run.
Status GtkDragOut::start_drag(const std::string& window_label,
                              const std::vector<std::string>& paths,
                              const std::filesystem::path& icon_png,
                              std::function<void(DragOutcome)> done) {
    if (paths.empty()) {
        return fail("nothing to drag");
    }
    Status status;
    auto ran = desktop_.run_on_main_thread([&] {
        GtkWidget* widget = desktop_.web_view_widget(window_label);
        if (!widget) {
            status = fail(fmt::format("window not found: {}", window_label));
            return;
        }
        auto* state = new DragState;
        state->widget = widget;
        state->done = std::move(done);
        for (const auto& path : paths) {
            // Fails for relative paths. No handlers are connected at this point, so the state can
            // be deleted directly.
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (!uri) {
                delete state;
                status = fail(fmt::format("not an absolute path: {}", path));
                return;
            }
            state->uris.emplace_back(uri);
            g_free(uri);
        }
        // The handlers are connected before the drag begins so that no early signal is missed.
        state->handlers = {
            g_signal_connect(widget, "drag-data-get", G_CALLBACK(on_drag_data_get), state),
            g_signal_connect(widget, "drag-failed", G_CALLBACK(on_drag_failed), state),
            g_signal_connect(widget, "drag-end", G_CALLBACK(on_drag_end), state),
            g_signal_connect(widget, "destroy", G_CALLBACK(on_drag_source_destroyed), state),
        };
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        // Starts with button 1 and the window's last button press as the trigger. -1, -1 takes the
        // position from that event.
        state->context = gtk_drag_begin_with_coordinates(
            widget, targets, GDK_ACTION_COPY, 1, desktop_.last_button_press(window_label), -1, -1);
        gtk_target_list_unref(targets);
        // Clearing `done` first means the caller learns of this failure only through the returned
        // status; `finish` still disconnects the handlers and frees the state.
        if (!state->context) {
            state->done = nullptr;
            state->finish(DragOutcome::cancelled);
            status = fail("the drag could not be started");
            return;
        }
        // The icon is optional, with its hotspot at the centre; for example, a 64x64 image gives
        // (32, 32).
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_png.c_str(), nullptr)) {
            gtk_drag_set_icon_pixbuf(state->context, icon, gdk_pixbuf_get_width(icon) / 2,
                                     gdk_pixbuf_get_height(icon) / 2);
            g_object_unref(icon);
        }
    });
    // When the main-thread call itself fails, `done` is never called.
    if (!ran) {
        return ran;
    }
    return status;
}

}  // namespace vt::linux_backend

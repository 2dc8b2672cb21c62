/*
 * Runs the GTK main loop for a desktop of WebKitGTK windows and serves two custom URI schemes to
 * their web views. attach adopts the calling thread for the main-thread queue and sets the default
 * window icon. run then adds Unix signal handlers and queues the start callback, which creates the
 * initial windows, runs the setup hook and reports ready. Exit and restart requests go through the
 * queue to finish_loop, which quits the loop; after the loop, run stores the clipboard and runs
 * the loop-end work. The page scheme answers from the in-memory asset provider. The asset scheme
 * reads local files on a worker thread and answers on the main context. g_desktops stacks live
 * desktops, and scheme callbacks go to the newest one.
 */
#include "platform/linux/linux_desktop.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/common/regular_file.h"
#include "platform/linux/asset_scope.h"
#include "platform/linux/native_window.h"
#include "platform/linux/startup_trace.h"
#include "platform/linux/web_views.h"

namespace vt::linux_backend {

namespace {

// A signal becomes an ordinary exit request with code 0, posted through the queue so the
// exit_requested event can still refuse it. G_SOURCE_CONTINUE keeps the handler for later signals;
// the sources are removed after the loop and in the destructor.
gboolean on_unix_signal(gpointer data) {
    static_cast<LinuxDesktop*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

// The bytes move into a heap string owned by the GBytes and are deleted only when its last
// reference drops, after the response stream is done with it. The three unrefs at the end release
// only this function's references. The default status of 200 leaves the status unset.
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

// Guesses from the file name and at most the first 4096 bytes, and falls back to
// application/octet-stream. The name overrides the guess for scripts and SVG, so "/app.mjs" is
// always text/javascript.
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

// Rejects empty or wrongly sized buffers; a 2x2 icon needs exactly 16 bytes. g_bytes_new copies
// the pixels and the pixbuf keeps its own reference to them, so this reference can go at once. The
// rowstride is width*4 with alpha.
GdkPixbuf* pixbuf_of_rgba(const RgbaImage& icon) {
    const std::size_t expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Close runs even after a failed write so that the loader finishes. The pixbuf belongs to the
// loader, so it is referenced before the loader is released. Any failure yields null.
GdkPixbuf* pixbuf_of_png(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) {
        return nullptr;
    }
    bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                          png.size(), nullptr);
    loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
        g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Every window made from now on shows this icon, at each size given once.
void set_default_window_icon(const std::optional<RgbaImage>& icon,
                             const std::vector<std::string_view>& pngs) {
    // Sizes are kept by width, and the first one seen wins: the RGBA icon beats a PNG of the same
    // width. Duplicates and failed decodes are dropped. When nothing usable remains, the default
    // icon is left as it was.
    std::vector<GdkPixbuf*> sizes;
    auto add = [&](GdkPixbuf* pixbuf) {
        if (!pixbuf) {
            return;
        }
        for (GdkPixbuf* known : sizes) {
            if (gdk_pixbuf_get_width(known) == gdk_pixbuf_get_width(pixbuf)) {
                g_object_unref(pixbuf);
                return;
            }
        }
        sizes.push_back(pixbuf);
    };
    if (icon) {
        add(pixbuf_of_rgba(*icon));
    }
    for (std::string_view png : pngs) {
        add(pixbuf_of_png(png));
    }
    GList* list = nullptr;
    for (GdkPixbuf* pixbuf : sizes) {
        list = g_list_append(list, pixbuf);
    }
    if (list) {
        gtk_window_set_default_icon_list(list);
    }
    g_list_free_full(list, g_object_unref);
}

// The schemes are registered once per web context; they serve the newest desktop still
// alive (a test's short-lived desktop hands them back when it goes).
std::vector<LinuxDesktop*> g_desktops;

}  // namespace

// ---- construction ---------------------------------------------------------------------

LinuxDesktop* DesktopCallbacks::serving() {
    // The newest desktop constructed and not yet destroyed, or null when none is alive.
    return g_desktops.empty() ? nullptr : g_desktops.back();
}

// The user data is ignored; the request is routed through serving() and answered with 404 when no
// desktop is alive.
void DesktopCallbacks::serve_page(WebKitURISchemeRequest* request, gpointer) {
    if (LinuxDesktop* desktop = serving()) {
        desktop->serve_page_request(request);
    } else {
        finish_not_found(request);
    }
}

void DesktopCallbacks::serve_asset(WebKitURISchemeRequest* request, gpointer) {
    if (LinuxDesktop* desktop = serving()) {
        desktop->serve_asset_request(request);
    } else {
        finish_not_found(request);
    }
}

// The destructor removes it again, so scheme requests never reach a destroyed desktop.
LinuxDesktop::LinuxDesktop() {
    g_desktops.push_back(this);
}

// Made on first use, not at construction: it needs the toolkit, which starts after the
// single-instance guard.
WebKitWebContext* LinuxDesktop::web_context() {
    // The registration flag is a function static, so only the first desktop that asks for a
    // context registers the schemes. Later desktops rely on serving() for routing.
    if (!context_) {
        context_ = shared_web_context();
        static bool registered = false;
        if (!registered) {
            registered = true;
            register_schemes();
        }
    }
    return context_;
}

// The desktop leaves g_desktops first, so new scheme requests go elsewhere. Labels are copied and
// each window is looked up again, so destroying one window may change windows_ without breaking
// the walk.
LinuxDesktop::~LinuxDesktop() {
    std::erase(g_desktops, this);
    queue_.stop();
    // Windows still open would call a desktop that is gone (a test's desktop).
    std::vector<std::string> open;
    for (const auto& [label, window] : windows_) {
        open.push_back(label);
    }
    for (const std::string& label : open) {
        if (auto found = windows_.find(label); found != windows_.end()) {
            gtk_widget_destroy(GTK_WIDGET(found->second->window));
        }
    }
    for (guint source : signal_sources_) {
        g_source_remove(source);
    }
    if (loop_) {
        g_main_loop_unref(loop_);
    }
}

// Both schemes are marked secure and CORS-enabled in the context's security manager.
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

// An empty path means "/", and "/" without its own asset falls back to "/index.html". With no
// provider or no asset the answer is 404. The asset's own MIME type wins unless it is empty, but
// .js and .mjs are always sent as text/javascript.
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

namespace {

// The largest local file the asset scheme serves: far above any picture a shelf shows,
// low enough that a huge file named by mistake cannot fill the memory.
constexpr uint64_t kMaxAssetBytes = 256ull * 1024 * 1024;

// One asset request read on a worker thread and answered on the main thread.
struct AssetRead {
    WebKitURISchemeRequest* request = nullptr;
    std::string path;
    std::expected<std::string, FileReadFailure> content;
    std::string mime_type;
};

// Runs on a GTask worker thread. The size-capped read and the content sniff both stay off the main
// loop. It always returns TRUE because the outcome is carried in the AssetRead.
void read_asset_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* read = static_cast<AssetRead*>(data);
    read->content = read_regular_file(read->path, kMaxAssetBytes);
    if (read->content) {
        read->mime_type = mime_type_for(read->path, *read->content);
    }
    g_task_return_boolean(task, TRUE);
}

// Maps each read failure to a status: not_regular gives 403, too_large gives 413, and not_found or
// unreadable give 404.
void finish_asset_read(GObject*, GAsyncResult* result, gpointer) {
    auto* read = static_cast<AssetRead*>(g_task_get_task_data(G_TASK(result)));
    if (read->content) {
        finish_with_bytes(read->request, std::move(*read->content), read->mime_type);
        return;
    }
    switch (read->content.error().kind) {
        case FileReadFailure::Kind::not_regular:
            finish_with_bytes(read->request, "Forbidden", "text/plain", 403);
            break;
        case FileReadFailure::Kind::too_large:
            finish_with_bytes(read->request, "Payload Too Large", "text/plain", 413);
            break;
        case FileReadFailure::Kind::not_found:
        case FileReadFailure::Kind::unreadable:
            finish_not_found(read->request);
            break;
    }
}

}  // namespace

// An undecodable or out-of-scope path is refused with 403 before any file is touched. The request
// is referenced so that it outlives this call. The task-data destroy function releases that
// reference and the AssetRead. g_task_run_in_thread holds its own task reference, so the unref
// here does not end the task.
void LinuxDesktop::serve_asset_request(WebKitURISchemeRequest* request) {
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> path = asset_request_path(path_text ? path_text : "");
    if (!path || !asset_path_in_scope(setup_.asset_scope, *path)) {
        finish_with_bytes(request, "Forbidden", "text/plain", 403);
        return;
    }
    // A user's file may be a FIFO, a device or on a stalled mount: it is opened and read
    // on a worker thread, never on the loop that draws every window.
    auto* read = new AssetRead{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                               *path,
                               std::unexpected(FileReadFailure{}),
                               {}};
    GTask* task = g_task_new(nullptr, nullptr, finish_asset_read, nullptr);
    g_task_set_task_data(task, read, [](gpointer data) {
        auto* done = static_cast<AssetRead*>(data);
        g_object_unref(done->request);
        delete done;
    });
    g_task_run_in_thread(task, read_asset_on_worker);
    g_object_unref(task);
}

// ---- the loop -------------------------------------------------------------------------

void LinuxDesktop::attach(App& app, LoopSetup setup) {
    // The icon is set here, before any window exists, so the initial windows created by start also
    // get it.
    queue_.adopt_current_thread();
    app_ = &app;
    setup_ = std::move(setup);
    set_default_window_icon(setup_.window_icon, window_icon_pngs_);
}

LoopExit LinuxDesktop::run(App& app, LoopSetup setup) {
    attach(app, std::move(setup));
    // The idle start runs only once g_main_loop_run is iterating, so windows and setup happen
    // inside the loop.
    loop_ = g_main_loop_new(nullptr, FALSE);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(signal_number, on_unix_signal, this));
    }
    g_idle_add(&DesktopCallbacks::start, this);
    g_main_loop_run(loop_);

    // The sources are cleared so that the destructor does not remove them twice. Stopping the
    // queue makes later exit and restart posts fail.
    for (guint source : signal_sources_) {
        g_source_remove(source);
    }
    signal_sources_.clear();
    queue_.stop();
    // Text this process put on the clipboard goes to a clipboard manager, when one runs,
    // so that it outlives the process. The hand-over runs a nested loop (at most 10 s):
    // here, after the last command, and nowhere else.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    // The list is swapped out first, so each item runs once and anything added while they run
    // stays in the emptied member.
    for (auto& work : std::exchange(loop_end_work_, {})) {
        work();
    }
    // The exit code is the one recorded by finish_loop, and the restart flag is set only by
    // request_restart.
    return LoopExit{exit_code_, restart_after_exit_};
}

// Without a loop (when only attach was called), the code is recorded and nothing quits.
void LinuxDesktop::finish_loop(int code) {
    exit_code_ = code;
    if (loop_) {
        g_main_loop_quit(loop_);
    }
}

// A handler may set exit_refused to keep the loop running. Without a handler or an app the exit
// goes ahead, with code 0 when none was given.
void LinuxDesktop::exit_request_on_main(std::optional<int> code) {
    RunEvent event{RunEvent::Kind::exit_requested, code};
    if (setup_.on_run_event && app_) {
        setup_.on_run_event(*app_, event);
    }
    if (!event.exit_refused) {
        finish_loop(code.value_or(0));
    }
}

// Once the loop has ended the queue refuses both requests: the process is already ending.
void LinuxDesktop::request_exit(std::optional<int> code) {
    (void)queue_.post([this, code] { exit_request_on_main(code); });
}

// The flag is set before quitting, so run returns restart=true with code 0.
void LinuxDesktop::request_restart() {
    (void)queue_.post([this] {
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

// ---- start-up -------------------------------------------------------------------------

gboolean DesktopCallbacks::start(gpointer data) {
    // Initial windows are created in order, and the first failure prints its error, ends the loop
    // with 1 and skips the setup hook and the ready event. G_SOURCE_REMOVE makes this run once.
    auto* desktop = static_cast<LinuxDesktop*>(data);
    trace_startup("loop running");
    for (const auto& attributes : desktop->setup_.initial_windows) {
        if (auto created = desktop->create_window_on_main(attributes); !created) {
            std::fprintf(stderr, "Failed to setup app: %s\n", created.error().text.c_str());
            desktop->finish_loop(1);
            return G_SOURCE_REMOVE;
        }
    }
    if (desktop->setup_.setup) {
        if (auto done = desktop->setup_.setup(*desktop->app_); !done) {
            std::fprintf(stderr, "Failed to setup app: %s\n", done.error().text.c_str());
            desktop->finish_loop(1);
            return G_SOURCE_REMOVE;
        }
        trace_startup("application set up");
    }
    if (desktop->setup_.on_run_event) {
        RunEvent ready{RunEvent::Kind::ready};
        desktop->setup_.on_run_event(*desktop->app_, ready);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace vt::linux_backend

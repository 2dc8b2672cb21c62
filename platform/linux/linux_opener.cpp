/*
 * Opens URLs and absolute paths with the desktop's default handlers, and shows items in a file
 * manager. Paths become file URIs that are handed to open_url. reveal_items asks a file manager
 * over the session bus to show every item in one call. When there is no bus, or the call fails, it
 * opens each distinct parent folder instead.
 */
#include "platform/linux/linux_opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>

#include "platform/linux/glib_error.h"

namespace vt::linux_backend {

Status LinuxOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return fail(ErrorKind::other, take_error(error, fmt::format("could not open {}", url)));
    }
    return {};
}

Status LinuxOpener::open_path(const std::string& path) {
    // Only absolute paths are accepted. Existence is checked first, so a missing file reports
    // not_found rather than a launch failure.
    if (path.empty() || path.front() != '/') {
        return fail(ErrorKind::invalid_input, fmt::format("not an absolute path: {}", path));
    }
    if (access(path.c_str(), F_OK) != 0) {
        return fail(ErrorKind::not_found, fmt::format("no such file or folder: {}", path));
    }
    GFile* file = g_file_new_for_path(path.c_str());
    // The file URI escapes characters such as spaces, so any absolute path becomes a valid URI.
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
    bool known = address && *address;
    if (!known) {
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        // With no bus address in the environment, the per-user bus socket under XDG_RUNTIME_DIR is
        // looked for instead.
        known = runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
    }
    if (!known) {
        return nullptr;
    }
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

}  // namespace

Status LinuxOpener::reveal_items(const std::vector<std::string>& paths) {
    // Nothing to show counts as success.
    if (paths.empty()) {
        return {};
    }
    for (const auto& path : paths) {
        // Every path is checked before anything is shown, so one relative path fails the whole
        // call.
        if (path.empty() || path.front() != '/') {
            return fail(ErrorKind::invalid_input, fmt::format("not an absolute path: {}", path));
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
        // ShowItems takes the list of URIs and a startup id, given empty. The call blocks for at
        // most 5000 ms.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
        // Any failure of the call, including a missing file manager service, falls through to
        // opening folders.
        if (error) {
            g_error_free(error);
        }
    }
    // Without a file manager to ask, each folder that holds one of the items is opened, once:
    // a shelf's items mostly share a few folders, and every opening is a window.
    std::vector<std::string> folders;
    for (const auto& path : paths) {
        std::string parent = std::filesystem::path(path).parent_path().string();
        if (parent.empty()) {
            parent = "/";
        }
        // Example: /home/u/a.txt, /home/u/b.txt and /tmp/c give two folders, /home/u then /tmp, in
        // first-seen order.
        if (std::find(folders.begin(), folders.end(), parent) == folders.end()) {
            folders.push_back(std::move(parent));
        }
    }
    Status result;
    for (const auto& folder : folders) {
        // Every folder is tried, and the first failure is the one returned.
        if (Status opened = open_path(folder); !opened && result) {
            result = opened;
        }
    }
    return result;
}

Status LinuxOpener::reveal_item_in_dir(const std::string& path) {
    return reveal_items({path});
}

}  // namespace vt::linux_backend

/*
 * Keeps an XDG autostart desktop entry for the program under the user's configuration folder, and
 * at start registers an installed copy with the desktop's applications. enable writes the entry
 * through a temporary file and a rename, then checks that GIO accepts it, removing it if not.
 * disable removes the entry. is_enabled reads it back, treating an entry with Hidden or autostart
 * set false as off. All three find the file through entry_path, which reads the environment on
 * every call.
 */
#include "platform/linux/linux_login_item.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>

#include "platform/common/desktop_entry.h"
#include "platform/common/os_error.h"
#include "platform/common/report.h"
#include "platform/common/xdg_paths.h"

namespace vt::linux_backend {

LinuxLoginItem::LinuxLoginItem(std::string identifier, std::string product_name,
                               std::filesystem::path executable)
    : identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)) {}

// An installed copy makes its launcher entry and icon known here, beside the autostart
// entry, so that both start the same program.
Status LinuxLoginItem::initialise(App&) {
    // A failure here, whether in finding the data home or in registering, is only reported;
    // initialise succeeds either way.
    auto data_home = xdg_data_home();
    auto made = data_home ? make_installation_known(executable_, identifier_, *data_home)
                          : Result<bool>(fail(data_home.error()));
    if (!made) {
        report_line(fmt::format("Could not add Vantorelk to the desktop's applications: {}",
                                made.error().text));
    }
    return {};  // the program runs as well without it
}

std::filesystem::path LinuxLoginItem::entry_path() const {
    // Read at each call (not GLib's cached value), so a changed environment counts.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // Only an absolute XDG_CONFIG_HOME counts. Otherwise HOME is used, then GLib's home folder,
    // with .config appended.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".config";
    }
    return base / "autostart" / (identifier_ + ".desktop");
}

Status LinuxLoginItem::enable() {
    std::filesystem::path path = entry_path();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return fail(
            kind_of_errno(error.value()),
            fmt::format("could not create {}: {}", path.parent_path().string(), error.message()));
    }
    // Exec goes through desktop_exec_value. Name is inserted as given, so a newline in it would
    // break the entry.
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + product_name_ +
                        "\nExec=" + desktop_exec_value(executable_.string()) +
                        "\nTerminal=false\nNoDisplay=false\nX-GNOME-Autostart-enabled=true\n";
    std::filesystem::path temporary = path;
    // The pid suffix keeps two processes from sharing one temporary file. The rename then replaces
    // any old entry in a single step, so a reader never sees half a file.
    temporary += fmt::format(".{}.tmp", getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << entry;
        out.flush();
        // The stream is flushed before the check so that a write error is seen here rather than
        // lost when the stream closes.
        if (!out) {
            std::filesystem::remove(temporary, error);
            return fail(ErrorKind::other, fmt::format("could not write {}", temporary.string()));
        }
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;  // the rename's reason is the one told
        std::filesystem::remove(temporary, ignored);
        return fail(kind_of_errno(error.value()),
                    fmt::format("could not write {}: {}", path.string(), error.message()));
    }
    // GIO parsing the entry back confirms it is usable. An entry it rejects is removed, so no
    // broken entry is left behind.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) {
        std::filesystem::remove(path, error);
        return fail(ErrorKind::invalid_input,
                    fmt::format("the autostart entry {} is not valid", path.string()));
    }
    g_object_unref(info);
    return {};
}

Status LinuxLoginItem::disable() {
    std::error_code error;
    // With the error_code overload, removing a file that is not there is not an error, so
    // disabling an item that is already disabled succeeds.
    std::filesystem::remove(entry_path(), error);
    if (error) {
        return fail(kind_of_errno(error.value()),
                    fmt::format("could not remove {}: {}", entry_path().string(), error.message()));
    }
    return {};
}

Result<bool> LinuxLoginItem::is_enabled() {
    std::filesystem::path path = entry_path();
    // No entry means not enabled; an entry that cannot be loaded also counts as not enabled.
    if (!std::filesystem::exists(path)) {
        return false;
    }
    GKeyFile* file = g_key_file_new();
    bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr);
    bool enabled = loaded;
    if (loaded) {
        GError* error = nullptr;
        // Hidden=true turns the entry off. A missing or unparsable key sets error and returns
        // false, which leaves it on.
        if (g_key_file_get_boolean(file, "Desktop Entry", "Hidden", &error)) {
            enabled = false;
        }
        g_clear_error(&error);
        gboolean autostart =
            g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &error);
        // The autostart key counts only when it is present and parses as a boolean; an absent key
        // leaves the entry on.
        if (!error && !autostart) {
            enabled = false;
        }
        g_clear_error(&error);
    }
    g_key_file_free(file);
    return enabled;
}

}  // namespace vt::linux_backend

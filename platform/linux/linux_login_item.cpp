#include "platform/linux/linux_login_item.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>

namespace vt::linux_backend {

LinuxLoginItem::LinuxLoginItem(std::string identifier, std::string product_name,
                               std::filesystem::path executable)
    : identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)) {}

std::filesystem::path LinuxLoginItem::entry_path() const {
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

std::string LinuxLoginItem::exec_value(const std::string& program) {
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

Status LinuxLoginItem::enable() {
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
    temporary += fmt::format(".{}.tmp", getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << entry;
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return fail(fmt::format("could not write {}", temporary.string()));
        }
    }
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

Status LinuxLoginItem::disable() {
    std::error_code error;
    std::filesystem::remove(entry_path(), error);
    if (error) {
        return fail(fmt::format("could not remove {}: {}", entry_path().string(), error.message()));
    }
    return {};
}

Result<bool> LinuxLoginItem::is_enabled() {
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

}  // namespace vt::linux_backend

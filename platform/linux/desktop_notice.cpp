/*
 * Tells the user things on standard error and as a desktop notification over the session bus, and
 * checks whether a GNOME custom keyboard shortcut already launches a given program. The
 * notification is sent without waiting for a reply; with no session bus, only the standard-error
 * line is written. The shortcut check reads the list of custom keybinding paths from the
 * media-keys settings and, for each entry with keys, compares the program its command starts with
 * the target by file identity.
 */
#include "platform/linux/desktop_notice.h"

#include <gio/gio.h>

#include <cstdio>
#include <system_error>

#include "platform/common/utf8.h"

namespace vt::linux_backend {

void tell_user(const std::string& text) {
    // Control characters in the text are written as escapes rather than reaching the terminal as
    // they are.
    std::fprintf(stderr, "Vantorelk: %s\n", escape_control_characters(text).c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        return;
    }
    // Under the notification specification, a replaces-id of 0 asks for a new notification, and an
    // expire timeout of 0 asks that it stay until dismissed.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Vantorelk", 0u, "", "Vantorelk",
                                         text.c_str(), nullptr, nullptr, 0),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // No reply callback is given, so the connection is released here without waiting for an
    // answer.
    g_object_unref(bus);
}

namespace {

constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustomKeybindingSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    // The error_code overload returns false for a missing file or any other error instead of
    // throwing.
    return std::filesystem::equivalent(a, b, error);
}

// Whether `command` (a shell-quoted command line) starts `program`.
bool command_runs(const char* command, const std::filesystem::path& program) {
    int argc = 0;
    char** argv = nullptr;
    // A null or unparseable command line counts as not running the program.
    if (!command || !g_shell_parse_argv(command, &argc, &argv, nullptr)) {
        return false;
    }
    // The first word is resolved through PATH unless it already names a file by path.
    char* found = g_find_program_in_path(argv[0]);
    const bool runs = found && same_file(found, program);
    g_free(found);
    g_strfreev(argv);
    return runs;
}

}  // namespace

bool gnome_custom_shortcut_runs(const std::filesystem::path& program) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* list_schema =
        source ? g_settings_schema_source_lookup(source, kMediaKeysSchema, TRUE) : nullptr;
    GSettingsSchema* entry_schema =
        source ? g_settings_schema_source_lookup(source, kCustomKeybindingSchema, TRUE) : nullptr;
    bool runs = false;
    if (list_schema && entry_schema &&
        g_settings_schema_has_key(list_schema, "custom-keybindings")) {
        GSettings* settings = g_settings_new_full(list_schema, nullptr, nullptr);
        char** paths = g_settings_get_strv(settings, "custom-keybindings");
        // The loop stops at the first entry that matches.
        for (char** path = paths; path && *path && !runs; ++path) {
            GSettings* entry = g_settings_new_full(entry_schema, nullptr, *path);
            char* command = g_settings_get_string(entry, "command");
            char* binding = g_settings_get_string(entry, "binding");
            // An entry with an empty binding has no keys, so it does not count even when its
            // command matches.
            runs = binding && *binding && command_runs(command, program);
            g_free(binding);
            g_free(command);
            g_object_unref(entry);
        }
        g_strfreev(paths);
        g_object_unref(settings);
    }
    // Each schema is released on its own, because either lookup may have failed without the other.
    if (entry_schema) {
        g_settings_schema_unref(entry_schema);
    }
    if (list_schema) {
        g_settings_schema_unref(list_schema);
    }
    return runs;
}

}  // namespace vt::linux_backend

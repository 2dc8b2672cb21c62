// A file manager on the session bus for the opener's tests: it owns
// org.freedesktop.FileManager1 and writes each ShowItems call as one line to LOG_FILE
// (the number of items, then each item's URI, tab-separated). LOG_FILE is created, empty,
// once the name is owned. It runs until it is killed.
//
//   vt-file-manager-stand-in LOG_FILE
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* g_log_path = nullptr;

constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "ShowItems") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    gsize count = 0;
    const gchar** items = g_variant_get_strv(uris, &count);
    std::string line = std::to_string(count);
    for (gsize i = 0; i < count; ++i) {
        line += '\t';
        line += items[i];
    }
    g_free(items);
    g_variant_unref(uris);
    if (FILE* log = std::fopen(g_log_path, "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVtable = {call_method, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                      info->interfaces[0], &kVtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    if (FILE* log = std::fopen(g_log_path, "w")) {
        std::fclose(log);
    }
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
    g_printerr("vt-file-manager-stand-in: the name is not ours\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: vt-file-manager-stand-in LOG_FILE\n");
        return 2;
    }
    g_log_path = argv[1];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                   on_bus, on_name, on_lost, info, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

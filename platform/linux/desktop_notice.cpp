#include "platform/linux/desktop_notice.h"

#include <gio/gio.h>

#include <cstdio>

#include "platform/common/utf8.h"

namespace vt::linux_backend {

void tell_user(const std::string& text) {
    std::fprintf(stderr, "Vantorelk: %s\n", escape_control_characters(text).c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        return;
    }
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Vantorelk", 0u, "", "Vantorelk",
                                         text.c_str(), nullptr, nullptr, 0),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace vt::linux_backend

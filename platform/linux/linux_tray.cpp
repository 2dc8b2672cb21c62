#include "platform/linux/linux_tray.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/common/accelerator.h"
#include "platform/common/desktop_session.h"
#include "platform/common/utf8.h"
#include "platform/linux/desktop_notice.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/test_control.h"
#include "platform/linux/x11_session.h"

namespace vt::linux_backend {

namespace {

constexpr const char* kItemIdKey = "vantorelk-item-id";
// Names a FIFO through which tests choose menu items ("activate <id>" per line): a tray
// menu has no host to click under a bare X server.
constexpr const char* kTestControlVariable = "VANTORELK_TEST_CONTROL";
constexpr std::string_view kActivateCommand = "activate ";

struct MenuActivation {
    LinuxTray* tray;
};

constexpr const char* kAcceleratorLabelKey = "vantorelk-accelerator-label";
constexpr const char* kPanelKeyKey = "vantorelk-panel-key";
constexpr const char* kPanelModifiersKey = "vantorelk-panel-modifiers";

// The accelerator also as the item's key binding in a group that no window holds, so
// nothing is bound to the keys: a panel that draws the menu through dbusmenu shows it
// beside the entry (its "shortcut" property is read from the item's binding).
void show_keys_to_panel(GtkWidget* item, GtkAccelGroup* group, const std::string& accelerator) {
    if (guint old = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kPanelKeyKey))) {
        auto modifiers = static_cast<GdkModifierType>(
            GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kPanelModifiersKey)));
        gtk_widget_remove_accelerator(item, group, old, modifiers);
    }
    guint key = 0;
    guint modifiers = 0;
    if (auto parsed = parse_accelerator(accelerator)) {
        key = gdk_keyval_from_name(keysym_name(parsed->key).c_str());
        modifiers = (parsed->ctrl ? GDK_CONTROL_MASK : 0) | (parsed->alt ? GDK_MOD1_MASK : 0) |
                    (parsed->shift ? GDK_SHIFT_MASK : 0) | (parsed->super ? GDK_SUPER_MASK : 0);
    }
    if (key == GDK_KEY_VoidSymbol) {
        key = 0;
    }
    if (key) {
        gtk_widget_add_accelerator(item, "activate", group, key,
                                   static_cast<GdkModifierType>(modifiers), GTK_ACCEL_VISIBLE);
    }
    g_object_set_data(G_OBJECT(item), kPanelKeyKey, GUINT_TO_POINTER(key));
    g_object_set_data(G_OBJECT(item), kPanelModifiersKey, GUINT_TO_POINTER(modifiers));
}

// A menu item with its accelerator text at the right end, spelled as the page spells it
// (GTK's own accelerator labels put Shift first); nothing is bound to the keys.
GtkWidget* menu_item_for(const TrayMenuItem& item) {
    GtkWidget* widget = gtk_menu_item_new();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* text = gtk_label_new(item.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
    GtkWidget* accelerator = gtk_label_new(accelerator_display_text(item.accelerator).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(accelerator), "accelerator");
    gtk_style_context_add_class(gtk_widget_get_style_context(accelerator), "dim-label");
    gtk_box_pack_end(GTK_BOX(row), accelerator, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(widget), row);
    g_object_set_data(G_OBJECT(widget), kAcceleratorLabelKey, accelerator);
    gtk_widget_show_all(row);
    return widget;
}

// The XEmbed icon shown when no StatusNotifierItem host runs. The library's own fallback
// names its GtkStatusIcon right after making it; GTK renames a realized icon by hiding,
// unrealizing and showing it again, so an XEmbed tray host is sent two dock requests for
// two windows and GDK gets a map of the second it never froze: the
// "gdk_window_thaw_toplevel_updates" critical on every start. This fallback makes the
// icon from our file at once and leaves its name alone.
struct TrayIndicator {
    AppIndicator parent;
};
struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void pop_up_menu(AppIndicator* indicator) {
    if (GtkMenu* menu = app_indicator_get_menu(indicator)) {
        gtk_menu_popup_at_pointer(menu, nullptr);
    }
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_file(app_indicator_get_icon(indicator));
    if (const char* title = app_indicator_get_title(indicator)) {
        gtk_status_icon_set_title(icon, title);
        gtk_status_icon_set_tooltip_text(icon, title);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Either button opens the menu, as the library's own icon does.
    g_signal_connect_swapped(icon, "activate", G_CALLBACK(pop_up_menu), indicator);
    g_signal_connect_swapped(icon, "popup-menu", G_CALLBACK(pop_up_menu), indicator);
    return icon;
}

void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(icon, indicator);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
}

void tray_indicator_class_init(TrayIndicatorClass* type_class) {
    type_class->parent_class.fallback = make_status_icon;
    type_class->parent_class.unfallback = drop_status_icon;
}

void tray_indicator_init(TrayIndicator*) {}

constexpr int kRimRadius = 3;  // pixels, of the 44-pixel image
// A tray host (the panel) may start after the program at login.
constexpr guint kHostCheckDelaySeconds = 5;

// Whether a StatusNotifierItem host runs: the watcher is there and a host registered. Only
// a watcher that is missing or says no host counts as none; a busy one (no answer in time)
// is not taken for an absent one.
bool status_notifier_host_missing() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        return true;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        const bool missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_clear_error(&error);
        return missing;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return !registered;
}

}  // namespace

GdkPixbuf* tray_icon_image(GdkPixbuf* glyph) {
    const int width = gdk_pixbuf_get_width(glyph);
    const int height = gdk_pixbuf_get_height(glyph);
    const int stride = gdk_pixbuf_get_rowstride(glyph);
    const guchar* in = gdk_pixbuf_read_pixels(glyph);
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    const int out_stride = gdk_pixbuf_get_rowstride(out);
    guchar* pixels = gdk_pixbuf_get_pixels(out);
    constexpr double kDark = 0x26;
    constexpr double kLight = 0xF2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int rim = 0;
            for (int dy = -kRimRadius; dy <= kRimRadius; ++dy) {
                for (int dx = -kRimRadius; dx <= kRimRadius; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if (dx * dx + dy * dy <= kRimRadius * kRimRadius + 1 && nx >= 0 && ny >= 0 &&
                        nx < width && ny < height) {
                        rim = std::max<int>(rim, in[ny * stride + nx * 4 + 3]);
                    }
                }
            }
            const double own = in[y * stride + x * 4 + 3];
            guchar* pixel = pixels + y * out_stride + x * 4;
            const double grey = rim ? (own * kDark + (rim - own) * kLight) / rim : kLight;
            pixel[0] = pixel[1] = pixel[2] = static_cast<guchar>(std::lround(grey));
            pixel[3] = static_cast<guchar>(rim);
        }
    }
    return out;
}

LinuxTray::~LinuxTray() {
    if (host_check_source_) {
        g_source_remove(host_check_source_);
    }
    if (control_source_) {
        g_source_remove(control_source_);
    }
    if (control_fd_ >= 0) {
        ::close(control_fd_);
    }
    for (auto* id : item_ids_) {
        delete id;
    }

    if (!icon_file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(icon_file_, ignored);
    }
}

void LinuxTray::on_menu_event(std::function<void(const std::string& item_id)> handler) {
    desktop_.run_on_main_thread([&] { handler_ = std::move(handler); });
}

GtkWidget* LinuxTray::menu_item(const std::string& item_id) const {
    if (!menu_) {
        return nullptr;
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) {
        auto* stored =
            static_cast<std::string*>(g_object_get_data(G_OBJECT(child->data), kItemIdKey));
        if (stored && *stored == item_id) {
            found = GTK_WIDGET(child->data);
        }
    }
    g_list_free(children);
    return found;
}

bool LinuxTray::activate_menu_item(const std::string& item_id) {
    GtkWidget* found = menu_item(item_id);
    if (!found) {
        return false;
    }
    gtk_menu_item_activate(GTK_MENU_ITEM(found));
    return true;
}

Status LinuxTray::set_accelerator(const std::string& item_id, const std::string& accelerator) {
    Status status;
    auto ran = desktop_.run_on_main_thread([&] {
        GtkWidget* item = menu_item(item_id);
        auto* label =
            item ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(item), kAcceleratorLabelKey))
                 : nullptr;
        if (!label) {
            status = fail(ErrorKind::not_found,
                          fmt::format("the status-bar menu has no item {}", item_id));
            return;
        }
        gtk_label_set_text(GTK_LABEL(label), accelerator_display_text(accelerator).c_str());
        show_keys_to_panel(item, accelerators_, accelerator);
    });
    if (!ran) {
        return ran;
    }
    return status;
}

void LinuxTray::open_test_control() {
    const char* path = g_getenv(kTestControlVariable);
    if (!path || !*path) {
        return;
    }
    auto opened = open_test_control_fifo(path);
    if (!opened) {
        std::string line =
            fmt::format("Vantorelk: cannot use the test control {}: {}", path, opened.error().text);
        std::fprintf(stderr, "%s\n", escape_control_characters(line).c_str());
        return;
    }
    const int fd = *opened;
    control_fd_ = fd;
    control_source_ = g_unix_fd_add(
        fd, G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<LinuxTray*>(data)->read_test_control();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void LinuxTray::read_test_control() {
    char chunk[512];
    for (;;) {
        ssize_t count = ::read(control_fd_, chunk, sizeof chunk);
        if (count <= 0) {
            break;
        }
        control_buffer_.append(chunk, static_cast<size_t>(count));
    }
    for (size_t end; (end = control_buffer_.find('\n')) != std::string::npos;) {
        std::string line = control_buffer_.substr(0, end);
        control_buffer_.erase(0, end + 1);
        if (line.starts_with(kActivateCommand) &&
            activate_menu_item(line.substr(kActivateCommand.size()))) {
            continue;
        }
        std::fprintf(stderr, "Vantorelk: test control line not understood: %s\n",
                     escape_control_characters(line).c_str());
    }
}

void LinuxTray::activate(const std::string& item_id) {
    if (handler_) {
        auto handler = handler_;
        handler(item_id);
    }
}

Status LinuxTray::create(const std::string& id, const std::vector<TrayMenuItem>& menu,
                         const std::string& icon_png, bool is_template, bool,
                         const std::string& tooltip) {
    Status status;
    auto ran = desktop_.run_on_main_thread(
        [&] { status = create_on_main(id, menu, icon_png, is_template, tooltip); });
    if (!ran) {
        return ran;
    }
    return status;
}

Status LinuxTray::create_on_main(const std::string& id, const std::vector<TrayMenuItem>& items,
                                 const std::string& icon_png, bool is_template,
                                 const std::string& tooltip) {
    if (indicator_) {
        return fail(ErrorKind::already_exists, "the status-bar icon exists already");
    }
    // The icon: a PNG of our own. Panels are light or dark and the indicator draws the
    // image as it is, so a template glyph (black with alpha) is drawn dark inside a light
    // rim: it shows on either.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(icon_png.data(), icon_png.size(), nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
    g_object_unref(stream);
    if (!pixbuf) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail(ErrorKind::invalid_input,
                    fmt::format("the status-bar icon is not a readable PNG: {}", text));
    }
    if (is_template && gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
        GdkPixbuf* rimmed = tray_icon_image(pixbuf);
        g_object_unref(pixbuf);
        pixbuf = rimmed;
    }
    const char* runtime = g_get_user_runtime_dir();
    std::filesystem::path folder = runtime && *runtime ? runtime : g_get_tmp_dir();
    icon_file_ = folder / fmt::format("{}-tray-{}.png", id, getpid());
    bool saved = gdk_pixbuf_save(pixbuf, icon_file_.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail(ErrorKind::other, fmt::format("could not write the status-bar icon: {}", text));
    }
    // The program ends without destroying its tray: the file goes when the loop ends.
    desktop_.at_loop_end([file = icon_file_] {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    });

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    accelerators_ = gtk_accel_group_new();
    for (const auto& item : items) {
        GtkWidget* widget =
            item.separator || item.id.empty() ? gtk_separator_menu_item_new() : menu_item_for(item);
        if (!item.separator && !item.id.empty()) {
            show_keys_to_panel(widget, accelerators_, item.accelerator);
            auto* stored_id = new std::string(item.id);
            item_ids_.push_back(stored_id);
            g_object_set_data(G_OBJECT(widget), kItemIdKey, stored_id);
            g_signal_connect(widget, "activate",
                             G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                                 auto* tray = static_cast<LinuxTray*>(data);
                                 auto* item_id = static_cast<std::string*>(
                                     g_object_get_data(G_OBJECT(menu_item), kItemIdKey));
                                 if (item_id) {
                                     tray->activate(*item_id);
                                 }
                             }),
                             this);
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }

    // The title before the menu and the status: the fallback icon is made from them.
    indicator_ = APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category",
                                            "ApplicationStatus", "icon-name", icon_file_.c_str(),
                                            "title", tooltip.c_str(), nullptr));
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    open_test_control();
    // Only a desktop session can say what its panel lacks.
    if (const char* desktop = g_getenv("XDG_CURRENT_DESKTOP"); desktop && *desktop) {
        host_check_source_ = g_timeout_add_seconds(
            kHostCheckDelaySeconds,
            +[](gpointer data) -> gboolean {
                auto* tray = static_cast<LinuxTray*>(data);
                tray->host_check_source_ = 0;
                tray->check_for_a_host();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    return {};
}

void LinuxTray::check_for_a_host() {
    if (!status_notifier_host_missing() || xembed_tray_present(gdk_display_get_default())) {
        return;
    }
    tell_user(tray_missing_notice(current_desktop_session().kind));
}

}  // namespace vt::linux_backend

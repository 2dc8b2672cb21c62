#include "platform/linux/web_views.h"

#include "platform/linux/linux_platform.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace vt::linux_backend {

namespace {

// glvnd's list of EGL vendor files; a list that names no readable file leaves EGL
// without a vendor.
constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kNoEglVendors = "/nonexistent/vantorelk-no-egl-vendor.json";

// While the program's first web view is made, EGL finds no vendor (see
// hide_egl_until_first_web_view); then the variable is put back as it was.
bool g_egl_hidden = false;
std::optional<std::string> g_saved_egl_vendors;

void restore_egl_vendors() {
    if (!g_egl_hidden) {
        return;
    }
    g_egl_hidden = false;
    // Replacing or removing an entry changes the environment in place: no other thread
    // can be left reading a freed copy of it.
    if (g_saved_egl_vendors) {
        setenv(kEglVendorsVariable, g_saved_egl_vendors->c_str(), 1);
    } else {
        unsetenv(kEglVendorsVariable);
    }
}

// WebKitGTK (2.50 here) gives every web view a hidden text view of its own, as a child of
// the view, to translate key bindings, and never takes it out again: the view's dispose
// drops the translator's reference to it but not the one it holds as its parent, so each
// closed window left the text view, its buffer and its style behind (about 19 kB). It is
// taken out while its view is destroyed, once that parent's reference is the last one.
void release_hidden_child(GtkWidget* view, gpointer data) {
    // A reference of our own while it is looked at: with the parent's, two.
    auto* child = static_cast<GtkWidget*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
    if (!child) {
        return;
    }
    if (gtk_widget_get_parent(child) == view && G_OBJECT(child)->ref_count == 2) {
        gtk_widget_unparent(child);
    }
    g_object_unref(child);
}

void free_weak_ref(gpointer data, GClosure*) {
    auto* weak = static_cast<GWeakRef*>(data);
    g_weak_ref_clear(weak);
    delete weak;
}

gboolean note_hidden_child(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* child = GTK_WIDGET(g_value_get_object(&values[0]));
    GtkWidget* parent = gtk_widget_get_parent(child);
    if (GTK_IS_TEXT_VIEW(child) && parent && WEBKIT_IS_WEB_VIEW(parent)) {
        auto* weak = new GWeakRef;
        g_weak_ref_init(weak, child);
        g_signal_connect_data(parent, "destroy", G_CALLBACK(release_hidden_child), weak,
                              free_weak_ref, GConnectFlags{});
    }
    return TRUE;  // stays for every later view
}

WebKitSettings* make_shared_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    return settings;
}

}  // namespace

WebKitWebContext* shared_web_context() {
    // Ephemeral: the pages keep nothing of their own (their state lives in the
    // application's stores), so the network process opens no cookie, cache or HSTS
    // files at start and writes no website data beside the user's files.
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        auto* made = WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        g_object_unref(data);
        return made;
    }();
    return context;
}

WebKitWebView* new_web_view(WebKitWebView* related, WebKitUserContentManager* content,
                            const std::function<WebKitWebContext*()>& context) {
    // One settings object for every view: changing the settings of a related view after
    // it was made crashes the shared web process, so they are fixed here.
    static WebKitSettings* settings = make_shared_settings();
    static const gulong hook = g_signal_add_emission_hook(
        g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, note_hidden_child, nullptr, nullptr);
    (void)hook;
    GObject* view =
        related
            ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", content, "settings", settings, nullptr))
            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                    "user-content-manager", content, "settings", settings,
                                    nullptr));
    // The web process starts when the view's first page loads, after this: it needs EGL.
    restore_egl_vendors();
    return WEBKIT_WEB_VIEW(view);
}

}  // namespace vt::linux_backend

namespace vt {

void hide_egl_until_first_web_view() {
    using namespace linux_backend;
    if (const char* value = std::getenv(kEglVendorsVariable)) {
        g_saved_egl_vendors = value;
    }
    setenv(kEglVendorsVariable, kNoEglVendors, 1);
    g_egl_hidden = true;
}

}  // namespace vt

#include "platform/linux/web_views.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace vt::linux_backend {

namespace {

// glvnd's list of EGL vendor files; a list that names no readable file leaves EGL
// without a vendor.
constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kNoEglVendors = "/nonexistent/vantorelk-no-egl-vendor.json";

// Pages are drawn without hardware acceleration, so this process never shows a GL
// surface; yet WebKit opens an EGL display here when its first context, settings
// object and view are made, which loads Mesa and LLVM: about 100 ms before the first window and
// 12 MB of private memory. While this object lives EGL finds no vendor and that
// opening fails at once. The web process needs EGL: it starts when the first page
// loads, after this object has put the environment back as it was.
class WithoutEglVendors {
  public:
    WithoutEglVendors() {
        if (const char* value = std::getenv(kEglVendorsVariable)) {
            saved_ = value;
        }
        // Set before any worker of ours reads the environment, on the main thread.
        setenv(kEglVendorsVariable, kNoEglVendors, 1);
    }
    ~WithoutEglVendors() {
        if (saved_) {
            setenv(kEglVendorsVariable, saved_->c_str(), 1);
        } else {
            unsetenv(kEglVendorsVariable);
        }
    }
    WithoutEglVendors(const WithoutEglVendors&) = delete;
    WithoutEglVendors& operator=(const WithoutEglVendors&) = delete;

  private:
    std::optional<std::string> saved_;
};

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
    static WebKitSettings* settings = nullptr;
    static bool made_one = false;
    std::optional<WithoutEglVendors> no_egl;
    if (!made_one) {
        no_egl.emplace();
        made_one = true;
    }
    if (!settings) {
        settings = make_shared_settings();
    }
    GObject* view =
        related
            ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", content, "settings", settings, nullptr))
            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                    "user-content-manager", content, "settings", settings,
                                    nullptr));
    return WEBKIT_WEB_VIEW(view);
}

}  // namespace vt::linux_backend

// The desktop application: the core on the GTK backend.
#include <cstdio>
#include <cstdlib>

#include "app/app_main.h"
#include "config/app_config.h"
#include "config/app_icons.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/startup_trace.h"

int main() {
    // Everything before this line is the dynamic loader and the libraries' own start.
    vt::linux_backend::trace_startup("main");
    vt::hide_egl_until_first_web_view();
    int status = vt::run_app([&](const vt::AppConfiguration& configuration) {
        vt::LinuxOptions options;
        options.identifier = configuration.identifier;
        options.product_name = configuration.product_name;
        options.window_icon_pngs = vt::embedded_png_icons(configuration.icon_files);
        auto services = vt::make_linux_platform(options);
        if (!services) {
            std::fprintf(stderr, "error building Vantorelk: %s\n", services.error().text.c_str());
            std::exit(101);
        }
        return std::move(*services);
    });
    return status;
}

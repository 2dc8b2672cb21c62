#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace vt {

struct LinuxOptions {
    // The reverse-DNS identifier: the data folder, the autostart entry and the
    // single-instance endpoint are named after it.
    std::string identifier = "com.vantorelk.app";
    std::string product_name = "Vantorelk";
    // The program the launcher and autostart entries start; the running executable when
    // absent.
    std::optional<std::filesystem::path> executable;
    // The application icon at the sizes a window manager may show (PNG files).
    std::vector<std::string_view> window_icon_pngs;
    // Certificates the updater trusts in place of the system's store: set only by test
    // programs, never from a user's setting.
    std::optional<std::filesystem::path> update_ca_file;
};

// The GTK 3 / WebKitGTK desktop backend with the shared store, task runtime, paths,
// clock, process runner and single-instance guard. Call on the thread that will run
// the loop. Fails when no X11 display can be opened (GDK is held to its X11 backend:
// under Wayland, XWayland serves, since placement and key grabs need X11).
Result<PlatformServices> make_linux_platform(LinuxOptions options = {});

// Pages are drawn without hardware acceleration, so this process never shows a GL
// surface; yet WebKit opens an EGL display in it when the first web context, settings
// and view are made, which loads Mesa and LLVM: about 100 ms before the first window and
// 12 MB of private memory. Called first in main, while no other thread runs, this hides
// every EGL vendor (glvnd's vendor list names no file) until the first web view has
// been made, so that opening fails at once; the web process, which needs EGL, starts
// after the environment is as it was.
void hide_egl_until_first_web_view();

}  // namespace vt

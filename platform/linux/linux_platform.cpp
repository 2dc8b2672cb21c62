#include "platform/linux/linux_platform.h"
#include "platform/linux/startup_trace.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/common/desktop_session.h"
#include "platform/common/json_store.h"
#include "platform/common/process_runner.h"
#include "platform/common/signed_updater.h"
#include "platform/common/system_clock.h"
#include "platform/common/thread_task_runtime.h"
#include "platform/common/unix_single_instance.h"
#include "platform/common/xdg_paths.h"
#include "platform/linux/desktop_notice.h"
#include "platform/linux/linux_clipboard.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/linux_dialogs.h"
#include "platform/linux/linux_drag_out.h"
#include "platform/linux/linux_file_icons.h"
#include "platform/linux/linux_login_item.h"
#include "platform/linux/linux_opener.h"
#include "platform/linux/linux_shortcuts.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/portal_shortcuts.h"
#include "platform/linux/x11_session.h"

namespace vt {

namespace {

std::filesystem::path running_executable() {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("vantorelk") : target;
}

}  // namespace

Status start_gtk(const std::string& identifier, const std::string& product_name) {
    // Every window's class (WM_CLASS) is the identifier, which the launcher entry names
    // (StartupWMClass): the desktop shows the windows with the entry's name and icon. The
    // class goes in as the toolkit's own option, which alone also reaches the hidden
    // leader window made when the display opens.
    g_set_prgname(identifier.c_str());
    g_set_application_name(product_name.c_str());
    std::string program = identifier;
    std::string class_option = "--class=" + identifier;
    char* arguments[] = {program.data(), class_option.data(), nullptr};
    int argument_count = 2;
    char** argument_list = arguments;
    // Window placement and key grabs need X11; under Wayland XWayland serves.
    gdk_set_allowed_backends("x11");
    linux_backend::trace_startup("toolkit start");
    if (!gtk_init_check(&argument_count, &argument_list)) {
        const char* display = g_getenv("DISPLAY");
        return fail(ErrorKind::unsupported,
                    display && *display ? fmt::format("cannot open the X11 display {}", display)
                                        : std::string("no X11 display: DISPLAY is not set"));
    }
    linux_backend::watch_pointer_motion(gdk_display_get_default());
    linux_backend::trace_startup("toolkit ready");
    return {};
}

Result<PlatformServices> make_linux_platform(LinuxOptions options) {
    using namespace linux_backend;
    auto desktop = std::make_shared<LinuxDesktop>();
    // Read once at start: after an update's swap the same path names the new program.
    const std::filesystem::path executable = running_executable();
    // The program the user starts: named by the launcher and autostart entries and by the
    // notice of how to bind the hotkey, all alike.
    const std::filesystem::path program = options.executable.value_or(executable);
    desktop->set_platform_commands(page_command_handler(*desktop, *desktop));
    desktop->set_window_icon_pngs(options.window_icon_pngs);

    auto paths = std::make_shared<XdgPaths>(options.identifier);
    // Built in the order the services are declared; they are destroyed in reverse.
    PlatformServices services;
    services.windows = desktop;
    services.bridge = desktop;
    services.loop = desktop;
    services.paths = paths;
    UnixSingleInstanceOptions instance;
    instance.identifier = options.identifier;
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        instance.runtime_dir = std::filesystem::path(runtime);
    }
    instance.data_dir = [paths] { return paths->app_data_dir(); };
    services.single_instance = std::make_shared<UnixSingleInstanceGuard>(std::move(instance));
    services.drag = std::make_shared<LinuxDragOut>(*desktop);
    services.opener = std::make_shared<LinuxOpener>();
    services.clipboard = std::make_shared<LinuxClipboard>(*desktop);
    services.dialogs = std::make_shared<LinuxDialogs>(*desktop);
    services.stores = std::make_shared<JsonStoreService>([paths] { return paths->app_data_dir(); });
    SignedUpdaterOptions updater;
    updater.identifier = options.identifier;
    updater.product_name = options.product_name;
    updater.executable = executable;
    updater.ca_file = options.update_ca_file;
    services.updater = std::make_shared<SignedUpdater>(std::move(updater));
    // On a Wayland session X11 key grabs see only keys typed into X11 programs: the
    // desktop's shortcut portal serves there when it has one.
    const DesktopSession session = current_desktop_session();
    std::function<bool()> desktop_runs_program;
    if (session.kind == DesktopKind::gnome) {
        desktop_runs_program = [program] { return gnome_custom_shortcut_runs(program); };
    }
    services.shortcuts = std::make_shared<SessionShortcutService>(
        session, std::make_shared<LinuxShortcuts>(*desktop),
        session.wayland ? std::make_shared<PortalShortcutsClient>() : nullptr, program.string(),
        tell_user, std::move(desktop_runs_program));
    services.login_item =
        std::make_shared<LinuxLoginItem>(options.identifier, options.product_name, program);
    services.tray = std::make_shared<LinuxTray>(*desktop);
    services.icons = std::make_shared<LinuxFileIcons>();
    services.clock = std::make_shared<SystemClock>();
    services.processes = std::make_shared<PosixProcessRunner>();
    services.tasks = std::make_shared<ThreadTaskRuntime>();
    // Nothing above touches the display: the guard runs first.
    services.start_toolkit = [identifier = options.identifier, name = options.product_name] {
        return start_gtk(identifier, name);
    };
    services.restart_program = executable;
    return services;
}

}  // namespace vt

#include "app/app_main.h"

#include <pthread.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/router.h"
#include "app/startup.h"
#include "config/app_config.h"
#include "lifecycle/exit_requests.h"
#include "platform/common/open_file_limit.h"
#include "platform/common/os_error.h"
#include "platform/common/relaunch.h"
#include "platform/common/report.h"
#include "shelves/shelf_windows.h"
#include "transfer/engine.h"

namespace vt {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
    AssetBundle assets;
    std::unique_ptr<AppContext> context;
    bool failed = false;
};

void* build_context_on_thread(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    pthread_setname_np(pthread_self(), "gen-app-context");
    try {
        job->context = build_app_context(std::move(job->assets));
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// The generated context is one large routine: it runs on a thread with a big stack.
Result<std::unique_ptr<AppContext>> build_context_thread(AssetBundle assets) {
    ContextJob job{std::move(assets), nullptr, false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return fail(kind_of_errno(error),
                    fmt::format("unable to create thread with 8MiB stack: {} (os error {})",
                                std::strerror(error), error));
    }
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        return fail(ErrorKind::other,
                    "the generated application context failed during its creation");
    }
    return std::move(job.context);
}

}  // namespace

const std::vector<ServiceSlot>& registered_services() {
    static const std::vector<ServiceSlot> slots = {
        {"drag", [](App& app) -> PlatformService* { return &app.drag(); }},
        {"opener", [](App& app) -> PlatformService* { return &app.opener(); }},
        {"clipboard-manager", [](App& app) -> PlatformService* { return &app.clipboard(); }},
        {"dialog", [](App& app) -> PlatformService* { return &app.dialogs(); }},
        {"store", [](App& app) -> PlatformService* { return &app.stores(); }},
        {"updater", [](App& app) -> PlatformService* { return &app.updater(); }},
        {"global-shortcut", [](App& app) -> PlatformService* { return &app.shortcuts(); }},
        {"autostart", [](App& app) -> PlatformService* { return &app.login_item(); }},
    };
    return slots;
}

std::optional<int> initialise_services(App& app) {
    auto role = app.single_instance().start(app, on_second_instance);
    if (!role) {
        report_line(
            fmt::format("error building Vantorelk: single-instance: {}", role.error().text));
        return 101;
    }
    if (*role == InstanceRole::handed_over) {
        return 0;
    }
    if (auto started = app.start_toolkit(); !started) {
        report_line(fmt::format("error building Vantorelk: {}", started.error().text));
        return 101;
    }
    for (const ServiceSlot& slot : registered_services()) {
        if (auto started = slot.get(app)->initialise(app); !started) {
            report_line(
                fmt::format("error building Vantorelk: {}: {}", slot.name, started.error().text));
            return 101;
        }
    }
    return std::nullopt;
}

LoopSetup application_loop_setup(App& app) {
    LoopSetup setup;
    for (const WindowConfig& window : app.context().configuration.windows) {
        setup.initial_windows.push_back(window);
    }
    setup.setup = setup_application;
    setup.commands = [](App& app, CommandCall& call) {
        return dispatch_command(app, std::move(call));
    };
    setup.on_run_event = on_run_event;
    setup.assets = app.context().assets.get();
    setup.permissions = &app.context().permissions;
    setup.asset_scope = app.context().configuration.security.asset_protocol_scope;
    if (const auto* icon = app.context().window_icon) {
        setup.window_icon =
            RgbaImage{kWindowIconSide, kWindowIconSide, {icon->begin(), icon->end()}};
    }
    return setup;
}

void clean_up_at_exit(App& app) {
    // Saved before the endpoint goes: a launch that becomes primary then reads them.
    app.stores().save_all();
    app.single_instance().stop();
    // Zip jobs still running give up at their next block and answer that the archive was
    // not finished; the archives they were writing are removed now.
    transfer::remove_unfinished_archives();
}

int finish_after_loop(App& app, LoopExit exit) {
    clean_up_at_exit(app);
    if (exit.restart && app.restart_program()) {
        std::string failure = relaunch_program(*app.restart_program());
        report_line(fmt::format("Vantorelk: could not restart: {}", failure));
    }
    return exit.code;
}

int run_app(const PlatformFactory& make_platform, const std::function<void(App&)>& before_loop,
            const std::function<void(AppConfiguration&)>& adjust_configuration) {
    // A transfer keeps every selected item open to the end, so the soft open-file limit (often
    // 1024 in a desktop session) is raised to the hard one; the event loop polls, so
    // descriptors above 1024 are safe. Programs started from here get the limit back.
    if (auto raised = raise_open_file_limit(); !raised) {
        report_line(raised.error().text);
    }
    auto context = build_context_thread(embedded_assets());
    if (!context) {
        report_line(context.error().text);
        return 101;
    }
    if (adjust_configuration) {
        adjust_configuration((*context)->configuration);
    }
    std::shared_ptr<const AppContext> shared_context = std::move(*context);
    auto app = std::make_unique<App>(make_platform(shared_context->configuration), shared_context);
    if (auto status = initialise_services(*app)) {
        return *status;
    }
    if (before_loop) {
        before_loop(*app);
    }
    int status = finish_after_loop(*app, app->loop().run(*app, application_loop_setup(*app)));
    // Detached work (a screenshot thread, a download job) may still hold the handle
    // while the process ends: the application is left alive for it, never torn down.
    (void)app.release();
    return status;
}

}  // namespace vt

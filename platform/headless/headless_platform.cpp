/*
 * Wraps the JSON store service and a single-instance guard so the shared fault injector can make
 * their start-up and store operations fail, and assembles every headless service into one
 * HeadlessPlatform. The factory makes one Faults object that every service shares, one desktop
 * that is at once the window layer, bridge and event loop, and one XdgPaths whose data folder
 * feeds both the stores and the single-instance guard. PlatformServices is filled from the same
 * shared pointers the HeadlessPlatform exposes, so a test drives the very objects the application
 * uses.
 */
#include "platform/headless/headless_platform.h"
#include "platform/common/page_commands.h"

#include "platform/common/process_runner.h"
#include "platform/common/system_clock.h"
#include "platform/common/thread_task_runtime.h"
#include "platform/common/unix_single_instance.h"
#include "platform/common/xdg_paths.h"

namespace vt {

// ---- store ------------------------------------------------------------------------------

HeadlessStoreService::HeadlessStoreService(std::shared_ptr<Faults> faults,
                                           std::shared_ptr<JsonStoreService> stores)
    : faults_(std::move(faults)), stores_(std::move(stores)) {
    // Installed once in the constructor, so every open and save the inner service makes consults
    // the faults first; the lambda copies the shared pointer, keeping Faults alive for as long as
    // the inner service keeps the hook.
    stores_->set_fault_hook(
        [faults = faults_](StoreOperation operation,
                           std::string_view store_name) -> std::optional<Error> {
            // Only StoreOperation::open maps to Fault::store_open; any other operation is checked
            // as Fault::store_save, with the store's name as the target.
            return faults->check(
                operation == StoreOperation::open ? Fault::store_open : Fault::store_save,
                {store_name});
        });
}

Status HeadlessStoreService::initialise(App& app) {
    // An injected initialise fault returns before the inner service is initialised, so no store is
    // set up on that path.
    if (auto failed = faults_->status(Fault::initialise, {service_name::store}); !failed) {
        return failed;
    }
    return stores_->initialise(app);
}

Result<std::shared_ptr<Store>> HeadlessStoreService::open(std::string_view name) {
    return stores_->open(name);
}

void HeadlessStoreService::save_all() {
    stores_->save_all();
}

// ---- single instance ------------------------------------------------------------------------

HeadlessSingleInstance::HeadlessSingleInstance(std::shared_ptr<Faults> faults,
                                               std::shared_ptr<SingleInstanceGuard> inner)
    : faults_(std::move(faults)), inner_(std::move(inner)) {}

Result<InstanceRole> HeadlessSingleInstance::start(App& app,
                                                   SecondInstanceCallback on_second_launch) {
    // The fault is checked before the callback is kept or the inner guard started, so a failed
    // start leaves neither behind.
    if (auto failed = faults_->status(Fault::initialise, {service_name::single_instance});
        !failed) {
        return fail(failed.error());
    }
    {
        std::lock_guard lock(mutex_);
        // A copy is kept under the mutex because the original is moved into the inner guard below,
        // and callback() may be read from another thread.
        callback_ = on_second_launch;
    }
    if (inner_) {
        return inner_->start(app, std::move(on_second_launch));
    }
    // With no inner guard, every start that passes the fault check reports the primary role.
    return InstanceRole::primary;
}

void HeadlessSingleInstance::stop() {
    if (inner_) {
        inner_->stop();
    }
}

SecondInstanceCallback HeadlessSingleInstance::callback() {
    std::lock_guard lock(mutex_);
    return callback_;
}

// ---- the factory ----------------------------------------------------------------------------

HeadlessPlatform make_headless_platform(HeadlessOptions options) {
    HeadlessPlatform platform;
    // A Faults object from the caller is reused so the test keeps its handle; otherwise a new one
    // is made.
    platform.faults = options.faults ? options.faults : std::make_shared<Faults>();
    auto faults = platform.faults;

    platform.desktop = std::make_shared<HeadlessDesktop>(faults, std::move(options.desktop));
    // The desktop is handed to page_command_handler in both parameter positions; this is set
    // before start(), so plugin commands are served from the first command on.
    platform.desktop->set_platform_commands(
        page_command_handler(*platform.desktop, *platform.desktop));
    platform.tray = std::make_shared<HeadlessTray>(faults, platform.desktop);
    platform.shortcuts = std::make_shared<HeadlessShortcuts>(faults, platform.desktop);
    platform.clipboard = std::make_shared<HeadlessClipboard>(faults, platform.desktop);
    platform.drag = std::make_shared<HeadlessDragOut>(faults, platform.desktop);
    HeadlessDialogs::AnswerDelivery answers;
    // With manual tasks, dialog answers are spawned on the manual runtime and arrive only when the
    // test drains it; otherwise `answers` stays empty when handed to HeadlessDialogs.
    if (options.manual_tasks) {
        platform.manual_tasks = std::make_shared<ManualTaskRuntime>();
        answers = [tasks = platform.manual_tasks](std::function<void()> callback) {
            tasks->spawn(std::move(callback));
        };
    }
    platform.dialogs = std::make_shared<HeadlessDialogs>(faults, std::move(answers));
    platform.opener = std::make_shared<HeadlessOpener>(faults);
    platform.login_item = std::make_shared<HeadlessLoginItem>(faults);
    platform.icons = std::make_shared<HeadlessFileIcons>(faults);
    platform.updater = std::make_shared<HeadlessUpdater>(faults);

    // The data folder is read through lambdas calling app_data_dir() on each use, so both the
    // stores and the guard resolve it when they need it rather than at construction.
    auto paths = std::make_shared<XdgPaths>(options.identifier, options.data_dir, options.temp_dir);
    auto json_stores = std::make_shared<JsonStoreService>(
        JsonStoreOptions{.data_dir = [paths] { return paths->app_data_dir(); },
                         .timer_thread = options.store_save_timer});
    platform.stores = std::make_shared<HeadlessStoreService>(faults, json_stores);
    UnixSingleInstanceOptions guard_options;
    guard_options.identifier = options.identifier;
    // Never $XDG_RUNTIME_DIR by default: tests with their own data folders stay apart.
    guard_options.runtime_dir = options.instance_dir;
    guard_options.data_dir = [paths] { return paths->app_data_dir(); };
    auto guard = std::make_shared<UnixSingleInstanceGuard>(std::move(guard_options));
    platform.single_instance = std::make_shared<HeadlessSingleInstance>(faults, guard);

    std::shared_ptr<Clock> clock;
    // Only with clock_millis is platform.clock set; otherwise it stays null and the application
    // gets a SystemClock that the test cannot reach.
    if (options.clock_millis) {
        platform.clock = std::make_shared<HeadlessClock>(*options.clock_millis);
        clock = platform.clock;
    } else {
        clock = std::make_shared<SystemClock>();
    }

    PlatformServices& services = platform.services;
    services.windows = platform.desktop;
    services.bridge = platform.desktop;
    services.loop = platform.desktop;
    services.paths = paths;
    services.single_instance = platform.single_instance;
    services.drag = platform.drag;
    services.opener = platform.opener;
    services.clipboard = platform.clipboard;
    services.dialogs = platform.dialogs;
    services.stores = platform.stores;
    services.updater = platform.updater;
    services.shortcuts = platform.shortcuts;
    services.login_item = platform.login_item;
    services.tray = platform.tray;
    services.icons = platform.icons;
    services.clock = clock;
    services.processes = std::make_shared<PosixProcessRunner>();
    // The manual runtime replaces the threaded one, so options.task_workers is read only when
    // manual_tasks is false.
    if (platform.manual_tasks) {
        services.tasks = platform.manual_tasks;
    } else {
        services.tasks = std::make_shared<ThreadTaskRuntime>(options.task_workers);
    }
    return platform;
}

}  // namespace vt

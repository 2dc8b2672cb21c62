#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/common/json_store.h"
#include "platform/headless/faults.h"
#include "platform/headless/headless_desktop.h"
#include "platform/headless/headless_services.h"
#include "platform/headless/manual_task_runtime.h"

namespace vt {

struct HeadlessOptions {
    std::string identifier = "com.vantorelk.app";
    // The application data folder and the user temporary folder; tests pass temporary
    // folders. Unset: the XDG folders of this user.
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> temp_dir;
    // Where the single-instance guard keeps its socket and lock; unset: the data folder.
    std::optional<std::filesystem::path> instance_dir;
    // Set: a HeadlessClock starting at this time (for predictable "<ms>" file names);
    // unset: the system clock.
    std::optional<uint64_t> clock_millis;
    HeadlessDesktopOptions desktop;
    // Shared by every headless service; a new one when unset.
    std::shared_ptr<Faults> faults;
    std::size_t task_workers = 4;
    // true: a ManualTaskRuntime instead of the threaded one, so background work (and the
    // dialogs' answers) runs only when the test drains it; task_workers is then unused.
    bool manual_tasks = false;
    // false: the stores' delayed saves run only when a test calls
    // JsonStoreService::run_due_saves, so no save lands at a moment the test did not choose.
    bool store_save_timer = true;
};

// The store service with the headless fault hooks: Fault::initialise ("store") and the
// store's own Fault::store_open and Fault::store_save (target: the store's name).
class HeadlessStoreService final : public StoreService {
  public:
    HeadlessStoreService(std::shared_ptr<Faults> faults, std::shared_ptr<JsonStoreService> stores);
    Status initialise(App& app) override;
    Result<std::shared_ptr<Store>> open(std::string_view name) override;
    void save_all() override;
    JsonStoreService& inner() { return *stores_; }

  private:
    std::shared_ptr<Faults> faults_;
    std::shared_ptr<JsonStoreService> stores_;
};

// The single-instance guard seen through the fault injector: a Fault::initialise for
// "single-instance" makes start() fail (the guard could not decide). Without an inner
// guard every launch is the primary one. The factory's inner guard is the Unix-socket
// guard in HeadlessOptions::instance_dir (else the data folder).
class HeadlessSingleInstance final : public SingleInstanceGuard {
  public:
    HeadlessSingleInstance(std::shared_ptr<Faults> faults,
                           std::shared_ptr<SingleInstanceGuard> inner);
    Result<InstanceRole> start(App& app, SecondInstanceCallback on_second_launch) override;
    void stop() override;
    // The callback given to start() (for tests that simulate a second launch in-process).
    SecondInstanceCallback callback();

  private:
    std::shared_ptr<Faults> faults_;
    std::shared_ptr<SingleInstanceGuard> inner_;
    std::mutex mutex_;
    SecondInstanceCallback callback_;
};

// Every service of the headless backend, as the application takes them and as the
// concrete objects a test drives. In short:
//   auto platform = make_headless_platform({.data_dir = d, .temp_dir = t});
//   App app(platform.services, context);
//   platform.desktop->start(app, setup);          // or run(app, setup) on a thread of its own
//   auto answer = platform.desktop->deliver_command("shelf-0", "new_shelf", Json::object());
//   platform.desktop->pump();                     // runs queued main-thread work
//   platform.faults->fail_once(Fault::outer_position, "gone", "shelf-0");
//   platform.desktop->events();                   // what was sent to the pages
// With HeadlessOptions::manual_tasks, platform.manual_tasks->drain() runs background work.
struct HeadlessPlatform {
    PlatformServices services;

    std::shared_ptr<Faults> faults;
    std::shared_ptr<HeadlessDesktop> desktop;  // the window layer, bridge and event loop
    std::shared_ptr<HeadlessTray> tray;
    std::shared_ptr<HeadlessShortcuts> shortcuts;
    std::shared_ptr<HeadlessClipboard> clipboard;
    std::shared_ptr<HeadlessDragOut> drag;
    std::shared_ptr<HeadlessDialogs> dialogs;
    std::shared_ptr<HeadlessOpener> opener;
    std::shared_ptr<HeadlessLoginItem> login_item;
    std::shared_ptr<HeadlessFileIcons> icons;
    std::shared_ptr<HeadlessUpdater> updater;
    std::shared_ptr<HeadlessStoreService> stores;
    std::shared_ptr<HeadlessSingleInstance> single_instance;
    std::shared_ptr<HeadlessClock> clock;             // only with HeadlessOptions::clock_millis
    std::shared_ptr<ManualTaskRuntime> manual_tasks;  // only with HeadlessOptions::manual_tasks
};

// Builds the headless backend. The desktop's main thread is the calling thread. A restart
// only ends the loop: the backend names no program to start again.
HeadlessPlatform make_headless_platform(HeadlessOptions options = {});

}  // namespace vt

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bridge.h"
#include "platform/services.h"
#include "platform/state_registry.h"
#include "platform/store.h"
#include "platform/tasks.h"
#include "platform/window_layer.h"

namespace vt {

struct AppContext;  // the built-in configuration, defined by the application

using SetupCallback = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// What the application hands the event loop when it runs.
struct LoopSetup {
    // Created, in order, when the loop is ready and before `setup` runs.
    std::vector<WindowAttributes> initial_windows;
    // Called once on the main thread when the loop is ready. An error ends the loop
    // with "Failed to setup app: <text>" on standard error and status 1.
    SetupCallback setup;
    // Every page command that is not a platform service's own.
    CommandHandler commands;
    // Every run event of the loop, on the main thread.
    RunEventHandler on_run_event;
    // The page, and which window may call which platform command.
    const AssetProvider* assets = nullptr;
    const PermissionCheck* permissions = nullptr;
    // Glob patterns of local files the page may load through the asset protocol.
    std::vector<std::string> asset_scope;
    // The icon of every window (a window manager shows it in its switcher), when set.
    std::optional<RgbaImage> window_icon;
};

// How the loop ended: the status the process ends with, and whether the program is to
// start again (a restart was asked for).
struct LoopExit {
    int code = 0;
    bool restart = false;
    bool operator==(const LoopExit&) const = default;
};

// The main event loop with its web views, as the application drives it.
class EventLoop {
  public:
    virtual ~EventLoop() = default;
    // Runs on the main thread until an exit request passes or a restart is asked for, and
    // says which. What follows an exit (saving, removing the instance endpoint, starting
    // the program again) is the caller's: a backend does none of it.
    virtual LoopExit run(App& app, LoopSetup setup) = 0;
};

// Everything a backend provides. The window layer, the bridge and the event loop are
// usually one object seen through three interfaces. Members are declared in the order a
// backend builds them, so they are destroyed in reverse: a service that keeps a
// reference to the desktop (or posts to it when it goes) always goes before the desktop,
// and the task runtime, whose workers may use any service, goes first.
struct PlatformServices {
    std::shared_ptr<WindowLayer> windows;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<Paths> paths;

    std::shared_ptr<SingleInstanceGuard> single_instance;
    std::shared_ptr<DragOut> drag;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<StoreService> stores;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<ShortcutService> shortcuts;
    std::shared_ptr<LoginItem> login_item;

    std::shared_ptr<Tray> tray;
    std::shared_ptr<FileIcons> icons;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ProcessRunner> processes;
    std::shared_ptr<TaskRuntime> tasks;
    // Opens the display and starts the toolkit. Run after the single-instance guard, so
    // that a second launch hands over even where no display can be opened; none for a
    // backend that needs no start.
    std::function<Status()> start_toolkit;
    // The program a restart starts, by its path (read at start: after an update swapped
    // the installation folder the same path names the new program); none where a restart
    // only ends the loop (the headless backend).
    std::optional<std::filesystem::path> restart_program;
};

// The application handle: the platform services, the configuration and the registered
// state. One per process (tests make their own); passed explicitly, never global.
class App {
  public:
    App(PlatformServices services, std::shared_ptr<const AppContext> context)
        : context_(std::move(context)), services_(std::move(services)) {}

    SingleInstanceGuard& single_instance() { return *services_.single_instance; }
    Status start_toolkit() {
        return services_.start_toolkit ? services_.start_toolkit() : Status{};
    }
    const std::optional<std::filesystem::path>& restart_program() const {
        return services_.restart_program;
    }
    DragOut& drag() { return *services_.drag; }
    Opener& opener() { return *services_.opener; }
    Clipboard& clipboard() { return *services_.clipboard; }
    Dialogs& dialogs() { return *services_.dialogs; }
    StoreService& stores() { return *services_.stores; }
    Updater& updater() { return *services_.updater; }
    ShortcutService& shortcuts() { return *services_.shortcuts; }
    LoginItem& login_item() { return *services_.login_item; }
    WindowLayer& windows() { return *services_.windows; }
    Bridge& bridge() { return *services_.bridge; }
    EventLoop& loop() { return *services_.loop; }
    Tray& tray() { return *services_.tray; }
    FileIcons& icons() { return *services_.icons; }
    Paths& paths() { return *services_.paths; }
    Clock& clock() { return *services_.clock; }
    ProcessRunner& processes() { return *services_.processes; }
    TaskRuntime& tasks() { return *services_.tasks; }

    StateRegistry& state() { return state_; }
    const AppContext& context() const { return *context_; }
    bool has_context() const { return context_ != nullptr; }

  private:
    // The context is built first and outlives the services that were handed parts of it
    // (the loop keeps the page assets); the registered state goes first.
    std::shared_ptr<const AppContext> context_;
    PlatformServices services_;
    StateRegistry state_;
};

}  // namespace vt

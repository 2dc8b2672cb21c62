/*
 * Builds, once per process, an App on the desktop backend that serves a test page from memory and
 * lets only local "shelf-" windows run commands. The page's script posts "report" commands, which
 * are stored under a mutex. Tests run the GLib main context with pump_until until the report they
 * want appears. The remaining helpers start programs and find which named programs are missing
 * from PATH.
 */
#include "platform/linux/tests/harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace vt::linux_test {

namespace {

// The header carries data-drag-region, which the drag tests press on to move the window.
constexpr const char* kIndexHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>test page</title>
<style>
html, body { margin: 0; padding: 0; width: 100vw; height: 100vh; background: transparent; }
#header { height: 60px; background: #5B8DEF; color: white; font: 16px sans-serif; }
#body { position: absolute; top: 60px; bottom: 0; left: 0; right: 0;
        background: rgba(28, 30, 38, 0.85); color: #E8EAF0; font: 14px sans-serif; }
</style></head>
<body><div id="header" data-drag-region>Vantorelk test shelf</div>
<div id="body">Drop files here</div>
<script type="module" src="/assets/app.js"></script></body></html>
)HTML";

// Reports what it sees through the "report" command; events as they arrive.
constexpr const char* kAppJs = R"JS(
const host = window.__vantorelk;
const post = (cmd, args) =>
  window.webkit.messageHandlers.vantorelk.postMessage(JSON.stringify({ cmd, args: args || {} }));
const report = (what, value) => post("report", { what, value: value === undefined ? null : value });
// The page says which events it listens for through the host script, as the page's
// bridge does: these at once; drops at once, or with "?hold-drops" only when the test
// sends "test:listen-drops"; "test:late" only when it sends "test:listen-late".
const listenForDrops = () => post("plugin:event|listen", { event: "webview:drag-drop" });
const queued = host.pending || [];
host.pending = [];
host.dispatch = (event, payload, source) => {
  if (event === "test:listen-drops") listenForDrops();
  if (event === "test:listen-late") host.listen("test:late");
  report("event", { event, payload: JSON.parse(payload), source: source === undefined ? null : source });
};
for (const [event, payload, source] of queued) host.dispatch(event, payload, source);
for (const event of ["shelf:add", "shelf:clear", "app:request-quit", "webview:drag-enter",
                     "webview:drag-over", "webview:drag-leave", "test:listen-drops",
                     "test:listen-late"]) {
  host.listen(event);
}
(async () => {
  if (!location.search.includes("hold-drops")) await listenForDrops();
  await report("label", host.label);
  try {
    const reply = await post("echo", { text: "quote \" and \u2028 line" });
    await report("echo", JSON.parse(reply));
  } catch (error) { await report("echo-error", error.message); }
  try {
    await post("plugin:window|destroy", {});
    await report("destroy", "allowed");
  } catch (error) { await report("destroy-error", error.message); }
  try { await post("no_such_command", {}); } catch (error) { await report("unknown-error", error.message); }
  await report("ready", true);
})();
)JS";

}  // namespace

// Only these two exact paths are served; every other path gets no asset.
std::optional<Asset> FakeAssets::get(std::string_view path) const {
    if (path == "/index.html") {
        return Asset{kIndexHtml, "text/html"};
    }
    if (path == "/assets/app.js") {
        return Asset{kAppJs, "text/javascript"};
    }
    return std::nullopt;
}

bool FakePermissions::allows(std::string_view label, std::string_view command,
                             bool local_origin) const {
    // Example: "shelf-1" on the local page may call "echo" but not "plugin:window|destroy". A page
    // that is not local is refused every command, whatever its label.
    return local_origin && label.starts_with("shelf-") && command != "plugin:window|destroy";
}

Harness* Harness::get() {
    // The static initializer runs once, so a null result is kept and later calls return null
    // without trying again.
    static Harness* instance = []() -> Harness* {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            return nullptr;
        }
        auto* harness = new Harness;
        // No accessibility bus, and without a session bus none started for this process
        // (GLib's autolaunch through dbus-launch): they would outlive the tests.
        setenv("NO_AT_BRIDGE", "1", 1);
        // The last argument 0 keeps a session bus address that is already set. The other variables
        // are overwritten.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 0);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // The toolkit's data, configuration and cache go under the harness's temporary folder.
        // They are set before the toolkit starts, so it reads these values.
        setenv("XDG_DATA_HOME", (harness->temp_dir() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (harness->temp_dir() / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (harness->temp_dir() / "cache").c_str(), 1);
        auto services = make_linux_platform();
        if (!services || !services->start_toolkit()) {
            return nullptr;
        }
        // Taken from services->windows before services is moved into the App on the next line.
        harness->desktop_ =
            std::dynamic_pointer_cast<linux_backend::LinuxDesktop>(services->windows);
        harness->app_ = std::make_unique<App>(std::move(*services), nullptr);
        LoopSetup setup;
        setup.assets = &harness->assets_;
        setup.permissions = &harness->permissions_;
        setup.asset_scope = {"**/*"};
        setup.commands = [harness](App&, CommandCall& call) {
            if (call.name == "report") {
                std::lock_guard lock(harness->mutex_);
                // A missing "what" becomes an empty string, and a missing "value" becomes a
                // default Json.
                harness->reports_.push_back(Report{call.window, call.args.value("what", ""),
                                                   call.args.value("value", Json())});
                call.responder.resolve(Json(nullptr));
                return true;
            }
            if (call.name == "echo") {
                // Answers with the arguments unchanged, so the page can compare what it sent with
                // what came back.
                call.responder.resolve(call.args);
                return true;
            }
            // Returns false for every other name, leaving those calls unhandled here.
            return false;
        };
        harness->desktop_->attach(*harness->app_, std::move(setup));
        return harness;
    }();
    return instance;
}

bool Harness::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before each iteration, so one that already holds returns true
    // without running the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // The iteration does not block. When it dispatched nothing, a 2 ms sleep keeps the wait
        // from spinning the processor.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

void Harness::pump_for(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    // The limit is twice the time, so the deadline condition ends the wait. For example, with 500
    // ms the condition turns true after 500 ms, while the limit is 1000 ms.
    pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, time * 2);
}

std::vector<Report> Harness::reports(const std::string& window, const std::string& what) {
    std::lock_guard lock(mutex_);
    std::vector<Report> found;
    // Copies are returned in the order the reports arrived, so index 0 is the earliest.
    for (const auto& report : reports_) {
        if (report.window == window && report.what == what) {
            found.push_back(report);
        }
    }
    return found;
}

std::optional<Report> Harness::find_report(const std::string& window, const std::string& what) {
    auto found = reports(window, what);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

bool Harness::wait_for_report(const std::string& window, const std::string& what) {
    // Uses the default 10 s limit of pump_until.
    return pump_until([&] { return find_report(window, what).has_value(); });
}

int spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent. A program that cannot be executed shows up as exit status 127.
        _exit(127);
    }
    return pid;
}

int run_and_wait(const std::vector<std::string>& argv) {
    int pid = spawn(argv);
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, the same value as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> missing_program(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // The returned path is newly allocated, so it is freed once its presence is noted.
        gchar* found = g_find_program_in_path(name);
        const bool present = found != nullptr;
        g_free(found);
        if (!present) {
            // Returns the first missing name in list order. An empty list yields nothing.
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace vt::linux_test

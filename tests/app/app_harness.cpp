/*
 * Drives the built application as a real process on an X display for end-to-end tests. run forks a
 * command and captures its standard output and exit status. The helpers built on run move the
 * pointer, find windows, read their geometry and sample screen pixels through xdotool, xprop,
 * xwininfo and import. AppProcess gives each launch its own temporary folders, a rewritten
 * environment and a FIFO for tray commands. It starts the program in its own process group and
 * kills that group when reaping it. HelperProcess, WindowManager and TrayHost start side programs,
 * or wait until they are ready.
 */
#include "tests/app/app_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

// The process's own environment, copied and edited by AppProcess::environment.
extern char** environ;

namespace vt::app_test {

namespace {

// Before any test starts a program: the helpers (the drag source, the file manager, the
// text editor) inherit these.
const bool kNoBusesStarted = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The value exists only so that the lambda runs during static initialization, before any test
    // starts a program.
    return true;
}();

// missing_prerequisite requires each of these on PATH.
constexpr std::string_view kTools[] = {"xdotool", "xprop", "xwininfo", "import"};

// The returned pointers point into `texts`, which must outlive them. The trailing nullptr ends the
// array as execvp and execve require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// A name counts if some PATH folder holds an executable file by that name. Empty entries are
// skipped, and an unset PATH falls back to /usr/bin:/bin.
bool on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() &&
            ::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The text after "<key>:" on the line that starts (after blanks) with `key`.
std::optional<std::string> field(const std::string& text, std::string_view key) {
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) {
            continue;
        }
        // The colon is searched from the end of the key, so "  Width: 340" with key "Width" gives
        // "340". A key that is only the start of a longer name also matches, and only the first
        // matching line is used.
        auto colon = line.find(':', start + key.size());
        if (colon == std::string::npos) {
            continue;
        }
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return std::nullopt;
}

// The quoted value of an xprop line `NAME(TYPE) = "value"`.
std::optional<std::string> quoted_property(const std::string& text, std::string_view name) {
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Requiring '(' right after the name keeps a property whose name merely starts with `name`
        // from matching.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '(') {
            continue;
        }
        auto open = line.find('"');
        // The outermost quotes are taken, so quotes inside the value are kept.
        auto close = line.rfind('"');
        if (open != std::string::npos && close > open) {
            return line.substr(open + 1, close - open - 1);
        }
    }
    return std::nullopt;
}

// The whole first line starting with `name`, or an empty string; it is kept raw, not split into
// its atoms.
std::string property_line(const std::string& text, std::string_view name) {
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name)) {
            return line;
        }
    }
    return {};
}

// A window without WM_WINDOW_ROLE is dropped, as is one that xprop or xwininfo cannot read. The
// role becomes the label, which is how shelves are found.
std::optional<AppWindow> inspect(const std::string& id) {
    auto props = run({"xprop", "-id", id, "WM_WINDOW_ROLE", "WM_NAME", "_NET_WM_STATE"});
    if (props.status != 0) {
        return std::nullopt;
    }
    auto role = quoted_property(props.output, "WM_WINDOW_ROLE");
    if (!role) {
        return std::nullopt;
    }
    auto info = run({"xwininfo", "-id", id});
    if (info.status != 0) {
        return std::nullopt;
    }
    AppWindow window;
    window.id = id;
    window.label = *role;
    window.title = quoted_property(props.output, "WM_NAME").value_or("");
    window.net_wm_state = property_line(props.output, "_NET_WM_STATE");
    auto number = [&](std::string_view key) {
        auto value = field(info.output, key);
        // A missing field reads as 0, as does text atoi cannot read as a number.
        return value ? std::atoi(value->c_str()) : 0;
    };
    window.frame = {number("Absolute upper-left X"), number("Absolute upper-left Y"),
                    number("Width"), number("Height")};
    window.viewable = field(info.output, "Map State").value_or("") == "IsViewable";
    return window;
}

// Screenshots go beside the application binary named by VT_APP_PATH.
std::filesystem::path output_folder() {
    return std::filesystem::path(VT_APP_PATH).parent_path();
}

}  // namespace

// A failed pipe gives a default CommandResult. The child's stdout goes into the pipe and its
// stderr to /dev/null. O_CLOEXEC keeps the original pipe ends out of the executed program, and
// exit code 127 marks a failed exec.
CommandResult run(const std::vector<std::string>& argv) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> texts = argv;
    auto args = pointers(texts);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    CommandResult result;
    char chunk[4096];
    // Closing the parent's write end first is what lets read reach end of file. EINTR retries, and
    // any other error stops with what was read so far.
    for (ssize_t count; (count = ::read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(chunk, static_cast<size_t>(count));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    // status is filled only for a normal exit; a child ended by a signal leaves result.status as
    // CommandResult sets it.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// Returns the first reason the suite cannot run, in this order: DISPLAY, the standard tools, the
// extra tools, then whether xdotool reaches the display. nullopt means everything is present.
std::optional<std::string> missing_prerequisite(const std::vector<std::string>& extra_tools) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return "DISPLAY is not set";
    }
    for (auto tool : kTools) {
        if (!on_path(tool)) {
            return fmt::format("{} is not installed", tool);
        }
    }
    for (const auto& tool : extra_tools) {
        if (!on_path(tool)) {
            return fmt::format("{} is not installed", tool);
        }
    }
    if (run({"xdotool", "getmouselocation"}).status != 0) {
        return fmt::format("cannot reach the X display {}", display);
    }
    return std::nullopt;
}

std::string describe(const Rect& rect) {
    return fmt::format("{}x{} at ({}, {})", rect.width, rect.height, rect.x, rect.y);
}

void move_pointer(int x, int y) {
    // `--sync` waits for the pointer to move, which it never does when it is already there.
    if (pointer() == std::pair{x, y}) {
        return;
    }
    run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// Reads the KEY=value lines that --shell prints; a key that is absent reads as -1.
std::pair<int, int> pointer() {
    auto shell = run({"xdotool", "getmouselocation", "--shell"}).output;
    auto value = [&](std::string_view key) {
        auto at = shell.find(fmt::format("{}=", key));
        return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + key.size() + 1);
    };
    return {value("X"), value("Y")};
}

// Uses the first visible window whose name matches the drag source's title; a geometry key that is
// absent reads as -1.
std::optional<Rect> drag_source_frame() {
    auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "vt drag source"});
    auto id = ids.output.substr(0, ids.output.find('\n'));
    if (ids.status != 0 || id.empty()) {
        return std::nullopt;
    }
    auto geometry = run({"xdotool", "getwindowgeometry", "--shell", id}).output;
    auto value = [&](std::string_view key) {
        auto at = geometry.find(fmt::format("{}=", key));
        return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    return Rect{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

// Polls until a visible window with the title exists and returns its first id. At the timeout it
// returns the last result, which may be empty.
std::string visible_window(const std::string& title, std::chrono::milliseconds timeout) {
    std::string id;
    wait_until(
        [&] {
            auto found = run({"xdotool", "search", "--onlyvisible", "--name", title});
            id = found.output.substr(0, found.output.find('\n'));
            return found.status == 0 && !id.empty();
        },
        timeout);
    return id;
}

std::string open_copy_to_chooser(const Rect& shelf) {
    std::string chooser;
    // A click the page takes before it listens is lost: the menu is asked for again.
    for (int attempt = 0; attempt < 4 && chooser.empty(); ++attempt) {
        // The first click, 60 px in from the right edge and 22 down, asks for the menu. After a
        // 700 ms pause the second click lands at (170, 64) from the shelf's corner, and the
        // chooser is awaited for up to 5 s, over at most four attempts.
        run({"xdotool", "mousemove", std::to_string(shelf.x + shelf.width - 60),
             std::to_string(shelf.y + 22), "click", "1"});
        std::this_thread::sleep_for(700ms);
        run({"xdotool", "mousemove", std::to_string(shelf.x + 170), std::to_string(shelf.y + 64),
             "click", "1"});
        chooser = visible_window("Choose a folder", 5s);
    }
    return chooser;
}

// Captures the whole root window to app-<name>.png.
std::filesystem::path screenshot(const std::string& name) {
    auto path = output_folder() / fmt::format("app-{}.png", name);
    run({"import", "-window", "root", path.string()});
    return path;
}

// Lists the application's windows whose parent in xwininfo's tree is not the root window; an id is
// pushed once for each such parent line.
std::vector<std::string> docked_windows(const AppProcess& app) {
    std::vector<std::string> docked;
    std::stringstream ids(run({"xdotool", "search", "--pid", std::to_string(app.pid())}).output);
    for (std::string id; std::getline(ids, id);) {
        std::stringstream tree(run({"xwininfo", "-id", id, "-tree"}).output);
        for (std::string line; std::getline(tree, line);) {
            if (line.find("Parent window id:") != std::string::npos &&
                line.find("(the root window)") == std::string::npos) {
                docked.push_back(id);
            }
        }
    }
    return docked;
}

// Raw 8-bit RGB of the frame's screen area, three bytes per pixel; +repage drops the crop offset.
std::string pixels_of(const Rect& frame) {
    auto crop = fmt::format("{}x{}+{}+{}", frame.width, frame.height, frame.x, frame.y);
    return run({"import", "-window", "root", "-crop", crop, "+repage", "-depth", "8", "rgb:-"})
        .output;
}

// Compares 3-byte pixels over the shorter string, then counts each whole pixel the longer one has
// beyond it. For example, 30 and 36 bytes with one differing pixel give 1 + 6/3 = 3.
size_t differing_pixels(const std::string& before, const std::string& after) {
    size_t count = 0;
    for (size_t at = 0; at + 2 < std::min(before.size(), after.size()); at += 3) {
        if (before.compare(at, 3, after, at, 3) != 0) {
            ++count;
        }
    }
    return count +
           (std::max(before.size(), after.size()) - std::min(before.size(), after.size())) / 3;
}

// A frame counts as painted once its area shows at least 16 distinct colours (%k), so an unpainted
// area of one flat colour does not pass.
bool wait_painted(const Rect& frame, std::chrono::milliseconds timeout) {
    auto crop = fmt::format("{}x{}+{}+{}", frame.width, frame.height, frame.x, frame.y);
    return wait_until(
        [&] {
            auto colours =
                run({"import", "-window", "root", "-crop", crop, "-format", "%k", "info:"});
            return colours.status == 0 && std::atoi(colours.output.c_str()) >= 16;
        },
        timeout);
}

// Runs a program with `input` on its stdin and its output discarded. The input is written in one
// call and the write end is then closed, so the program reaches end of input.
HelperProcess::HelperProcess(const std::vector<std::string>& argv, const std::string& input) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> texts = argv;
    auto args = pointers(texts);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_ends[0], STDIN_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_ends[0]);
    (void)!::write(pipe_ends[1], input.data(), input.size());
    ::close(pipe_ends[1]);
}

// The helper is killed outright and then reaped, so it leaves no zombie.
HelperProcess::~HelperProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// The JSON shape of a stored file item, its id derived from the file name.
Json file_item(const std::filesystem::path& path, const std::string& kind) {
    return {{"id", "saved-" + path.filename().string()},
            {"path", path.string()},
            {"name", path.filename().string()},
            {"kind", kind}};
}

// One "name | kind | path" row per item under the label, with "?" for a missing field. A missing
// store, label or items list gives no rows.
std::vector<std::string> item_rows(const std::optional<Json>& store, const std::string& label) {
    std::vector<std::string> rows;
    if (!store || !store->contains(label) || !(*store)[label].contains("items")) {
        return rows;
    }
    for (const auto& item : (*store)[label]["items"]) {
        rows.push_back(item.value("name", "?") + " | " + item.value("kind", "?") + " | " +
                       item.value("path", "?"));
    }
    return rows;
}

// The root window names the window manager's check window; one killed by an earlier test
// leaves that name behind with its window gone, and a window mapped before the new one has
// taken over may never be shown: only a check window that exists counts.
::testing::AssertionResult WindowManager::wait_ready(std::chrono::milliseconds timeout) const {
    // The id follows "window id # " (12 characters) up to the next blank or newline, and counts
    // only if xwininfo can still open that window.
    auto check_window_exists = [] {
        const std::string output = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output;
        const size_t at = output.find("window id # ");
        if (at == std::string::npos) {
            return false;
        }
        std::string id = output.substr(at + 12);
        id = id.substr(0, id.find_first_of(" \n"));
        return run({"xwininfo", "-id", id}).status == 0;
    };
    if (wait_until(check_window_exists, timeout)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "openbox did not start";
}

// Presses at `from`, then moves in four steps, pausing after each: 30 right and 10 down, the
// midpoint, 20 short of the target on both axes, then the target with the caller's pause. It then
// releases, all in one xdotool run so the steps stay in order; only the first move uses --sync.
void drag_pointer(std::pair<int, int> from, std::pair<int, int> to, const char* last_pause) {
    const auto [x, y] = from;
    const auto [to_x, to_y] = to;
    std::vector<std::string> steps{"xdotool",
                                   "mousemove",
                                   "--sync",
                                   std::to_string(x),
                                   std::to_string(y),
                                   "sleep",
                                   "0.2",
                                   "mousedown",
                                   "1",
                                   "sleep",
                                   "0.2"};
    for (auto [px, py, pause] :
         {std::tuple{x + 30, y + 10, "0.2"}, std::tuple{(x + to_x) / 2, (y + to_y) / 2, "0.2"},
          std::tuple{to_x - 20, to_y - 20, "0.3"}, std::tuple{to_x, to_y, last_pause}}) {
        steps.insert(steps.end(),
                     {"mousemove", std::to_string(px), std::to_string(py), "sleep", pause});
    }
    steps.insert(steps.end(), {"mouseup", "1"});
    run(steps);
}

namespace {
// A 200x30 pixel tray host at the top right, with the caller's options appended.
std::vector<std::string> trayer_command(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"trayer", "--edge",  "top", "--align",  "right", "--widthtype",
                                  "pixel",  "--width", "200", "--height", "30"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}
}  // namespace

TrayHost::TrayHost(const std::vector<std::string>& options)
    : process_(trayer_command(options), "") {}

::testing::AssertionResult TrayHost::wait_ready(std::chrono::milliseconds timeout) const {
    // Ready as soon as any window with class trayer exists.
    if (wait_until(
            [] {
                return !run({"xdotool", "search", "--class", "trayer"}).output.empty();
            },
            timeout)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the tray host did not start";
}

// Where a shelf opened at the pointer lands: centred horizontally (lround rounds halves away from
// zero), with its top 40 above the pointer. (960, 540) with width 340 gives (790, 500).
Rect placed_at_pointer(int px, int py, int width, int height) {
    return {static_cast<int>(std::lround(px - width / 2.0)), py - 40, width, height};
}

// Each AppProcess owns a temporary root holding data, cache, config and tmp folders and the
// tray-control FIFO, all made before any launch.
AppProcess::AppProcess() : control_(root_.path() / "tray-control") {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(root_.path() / "cache");
    std::filesystem::create_directories(root_.path() / "config");
    std::filesystem::create_directories(temp_dir());
    ::mkfifo(control_.c_str(), 0600);
}

// The negative pid signals the whole process group, so processes left in the application's group
// are killed too.
AppProcess::~AppProcess() {
    if (pid_ > 0 && !exit_status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::filesystem::path AppProcess::data_dir() const {
    return root_.path() / "data" / "com.vantorelk.app";
}

std::filesystem::path AppProcess::temp_dir() const {
    return root_.path() / "tmp";
}

// Writes the store as JSON indented by 2 into the application's data folder.
void AppProcess::write_store(const std::string& name, const Json& content) const {
    std::ofstream(data_dir() / name) << content.dump(2);
}

// A missing or unparsable file gives nullopt.
std::optional<Json> AppProcess::read_store(const std::string& name) const {
    std::ifstream file(data_dir() / name);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        return Json::parse(text.str());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> AppProcess::environment(const EnvironmentChanges& extra) const {
    // Folders of its own; no runtime folder, so the single-instance socket lives in the
    // data folder; no session bus, and no accessibility bus started.
    static constexpr std::string_view replaced[] = {"XDG_RUNTIME_DIR=",
                                                    "XDG_DATA_HOME=",
                                                    "XDG_CACHE_HOME=",
                                                    "XDG_CONFIG_HOME=",
                                                    "TMPDIR=",
                                                    "GSETTINGS_BACKEND=",
                                                    "VANTORELK_TEST_CONTROL=",
                                                    "DBUS_SESSION_BUS_ADDRESS=",
                                                    "NO_AT_BRIDGE="};
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool drop = false;
        // An entry is dropped if it starts with any replaced prefix; the test's own values are
        // appended after the loop.
        for (auto prefix : replaced) {
            drop = drop || text.starts_with(prefix);
        }
        if (!drop) {
            result.emplace_back(text);
        }
    }
    result.push_back("XDG_DATA_HOME=" + (root_.path() / "data").string());
    result.push_back("XDG_CACHE_HOME=" + (root_.path() / "cache").string());
    result.push_back("XDG_CONFIG_HOME=" + (root_.path() / "config").string());
    result.push_back("TMPDIR=" + temp_dir().string());
    result.push_back("GSETTINGS_BACKEND=memory");
    result.push_back("VANTORELK_TEST_CONTROL=" + control_.string());
    result.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus);
    result.push_back("NO_AT_BRIDGE=1");
    // Changes saved by change_environment apply first, and those passed in override them by name.
    // Each change removes the existing entry, and a nullopt value leaves the variable unset.
    EnvironmentChanges changes = environment_changes_;
    for (const auto& [name, value] : extra) {
        changes[name] = value;
    }
    for (const auto& [name, value] : changes) {
        std::erase_if(result,
                      [&](const std::string& entry) { return entry.starts_with(name + "="); });
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// Merged by name, later calls replacing earlier values. Every later spawn uses them.
void AppProcess::change_environment(const EnvironmentChanges& changes) {
    for (const auto& [name, value] : changes) {
        environment_changes_[name] = value;
    }
}

// argv and envp are built before fork. The child appends its output to the named log in the root
// folder and runs with the root as working folder. With own_group the child leads a new process
// group of its own.
pid_t AppProcess::spawn(const std::vector<std::string>& args, bool own_group,
                        const EnvironmentChanges& changes, const std::string& log_name) const {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = environment(changes);
    auto argv_pointers = pointers(argv);
    auto env_pointers = pointers(env);
    std::string log_path = (root_.path() / log_name).string();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (own_group) {
            ::setpgid(0, 0);
        }
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::chdir(root_.path().c_str());
        ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    if (pid > 0 && own_group) {
        ::setpgid(pid, pid);  // also here, so that the group exists before we signal it
    }
    return pid;
}

// The first launch gets its own group, so the destructor and running() can signal everything left
// in it. Any earlier exit status is cleared.
void AppProcess::start(const std::vector<std::string>& args) {
    pid_ = spawn(args, true);
    exit_status_.reset();
}

// A repeat launch stays in the test's group and is awaited as a short-lived process. It returns
// the exit code, or -1.
int AppProcess::launch_again(const std::vector<std::string>& args) {
    return wait_for_second_launch(spawn(args, false));
}

// The log is removed first so that the output holds only this launch's messages.
CommandResult AppProcess::launch_again_with(const EnvironmentChanges& changes) {
    const std::string log_name = "second-launch.log";
    std::filesystem::remove(root_.path() / log_name);
    CommandResult result;
    result.status = wait_for_second_launch(spawn({}, false, changes, log_name));
    std::ifstream log(root_.path() / log_name);
    result.output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return result;
}

// Polls every 50 ms. After 20 s the launch is killed and -1 returned, and an exit by signal also
// gives -1.
int AppProcess::wait_for_second_launch(pid_t second) const {
    int status = 0;
    // A second launch hands over to the first and ends at once; bounded all the same.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(second, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(second, SIGKILL);
            ::waitpid(second, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void AppProcess::choose_tray_item(const std::string& item_id) {
    // The application opens the FIFO when it builds its tray; until then there is no reader.
    int fd = -1;
    // O_NONBLOCK makes the open fail while no reader has the FIFO open, rather than block, which
    // is what the wait polls on.
    wait_until([&] {
        fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    });
    ASSERT_GE(fd, 0) << "the application never opened its tray control";
    // One command per line, and the whole line must be written at once.
    std::string line = "activate " + item_id + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
}

// Only asks the main process to end; running() and wait_exit observe and reap it.
void AppProcess::terminate() {
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGTERM);
    }
}

bool AppProcess::running() {
    if (pid_ <= 0 || exit_status_) {
        return false;
    }
    // Looked at without reaping, so that the process group cannot be reused before the
    // web processes left in it are ended.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
        return true;
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

// Returns nullopt if the process still runs at the timeout.
std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] { return !running(); }, timeout);
    return exit_status_;
}

std::string AppProcess::log() const {
    std::ifstream file(root_.path() / "app.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every window xdotool finds for the main pid that inspect accepts, in the order xdotool lists
// them.
std::vector<AppWindow> AppProcess::windows() const {
    std::vector<AppWindow> result;
    if (pid_ <= 0) {
        return result;
    }
    std::stringstream ids(run({"xdotool", "search", "--pid", std::to_string(pid_)}).output);
    for (std::string id; std::getline(ids, id);) {
        if (auto window = inspect(id)) {
            result.push_back(std::move(*window));
        }
    }
    return result;
}

// The first window whose role equals the label.
std::optional<AppWindow> AppProcess::window(const std::string& label) const {
    for (auto& window : windows()) {
        if (window.label == label) {
            return window;
        }
    }
    return std::nullopt;
}

::testing::AssertionResult AppProcess::wait_for_frame(const std::string& label,
                                                      const Rect& expected,
                                                      std::chrono::milliseconds timeout) const {
    // The last window seen is kept so that a failure can say whether it never appeared, had the
    // wrong frame or was not viewable.
    std::optional<AppWindow> seen;
    bool matched = wait_until(
        [&] {
            seen = window(label);
            return seen && seen->viewable && seen->frame == expected;
        },
        timeout);
    if (matched) {
        return ::testing::AssertionSuccess();
    }
    if (!seen) {
        return ::testing::AssertionFailure()
               << label << " never appeared (wanted " << describe(expected) << ")";
    }
    return ::testing::AssertionFailure()
           << label << " is " << describe(seen->frame) << (seen->viewable ? "" : ", not viewable")
           << "; wanted " << describe(expected) << " viewable";
}

::testing::AssertionResult AppProcess::start_with_shelf_at(int x, int y, Rect& shelf) {
    // The pointer is moved before start because the first shelf opens at the pointer. The expected
    // frame is the default 340x260 placed by placed_at_pointer, and each failure appends the
    // application's log.
    move_pointer(x, y);
    start();
    shelf = placed_at_pointer(x, y, 340, 260);
    if (auto placed = wait_for_frame("shelf-0", shelf); !placed) {
        return placed << "\n" << log();
    }
    if (!wait_painted(shelf)) {
        return ::testing::AssertionFailure() << "shelf-0 was never painted\n" << log();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AppProcess::wait_until_gone(const std::string& label,
                                                       std::chrono::milliseconds timeout) const {
    // Succeeds once windows() no longer finds a window with the label.
    if (wait_until([&] { return !window(label).has_value(); }, timeout)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << label << " still exists";
}

}  // namespace vt::app_test

#pragma once

// The real application under an X display, driven and observed from outside: xdotool,
// xprop and xwininfo for windows and input, the tray's test control FIFO for menu items.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "tests/support/test_app.h"
#include "tests/support/wait_until.h"

// Skips the test without a display or without one of the tools it needs.
#define SKIP_WITHOUT_DISPLAY(...)                                             \
    if (auto missing = ::vt::app_test::missing_prerequisite({__VA_ARGS__})) { \
        GTEST_SKIP() << "needs an X display and its tools: " << *missing;     \
    }

namespace vt::app_test {

using namespace std::chrono_literals;

struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;
};

// The session bus address of every program a test starts: one where no bus listens. Given
// none, GLib starts a session bus of its own for a program (dbus-launch's autolaunch, where
// it is installed), and GTK and WebKit an accessibility bus on that, none of which ends
// with the test. This test process and everything it starts also have NO_AT_BRIDGE=1.
inline constexpr const char* kNoSessionBus = "unix:path=/dev/null/no-session-bus";

// Runs a program to its end, its standard output captured (standard error discarded).
CommandResult run(const std::vector<std::string>& argv);

// Why the tests cannot run here (no display, a tool missing), or none.
std::optional<std::string> missing_prerequisite(const std::vector<std::string>& extra_tools = {});

using vt::testing::wait_until;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};
std::string describe(const Rect& rect);

// One top-level window of the application: its label is the window role.
struct AppWindow {
    std::string id;
    std::string label;
    std::string title;
    Rect frame;
    bool viewable = false;
    std::string net_wm_state;  // the _NET_WM_STATE line as xprop prints it
};

void move_pointer(int x, int y);
// A drag with the real pointer (XTest): a press at `from`, a few moves (a drag starts after a
// threshold), a pause of `last_pause` seconds over `to` so that the target sees the drag, and
// the release there.
void drag_pointer(std::pair<int, int> from, std::pair<int, int> to, const char* last_pause = "0.3");
std::pair<int, int> pointer();
// The frame of the shown window of the drag source helper (VT_DRAG_SOURCE_PATH), once
// there is one.
std::optional<Rect> drag_source_frame();
// The id of the first visible window whose title matches `title`, once there is one within
// `timeout`; empty when none came.
std::string visible_window(const std::string& title, std::chrono::milliseconds timeout = 20s);
// Opens "Copy to…", the second entry of the shelf's Actions menu, and gives the id of its
// folder chooser; empty when none opened.
std::string open_copy_to_chooser(const Rect& shelf);
// Saves a picture of the whole screen beside the application binary for a person to look at.
std::filesystem::path screenshot(const std::string& name);

// A helper program left running (a clipboard owner), fed `input` on its standard input and
// killed when this goes.
class HelperProcess {
  public:
    HelperProcess(const std::vector<std::string>& argv, const std::string& input);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

  private:
    pid_t pid_ = -1;
};

// A saved shelf item of a file or folder, as the shelf store holds one.
Json file_item(const std::filesystem::path& path, const std::string& kind);
// The items of one shelf in a shelf store as "name | kind | path" rows (ids are new after
// every restore); none when the store or the shelf is missing.
std::vector<std::string> item_rows(const std::optional<Json>& store, const std::string& label);

// openbox managing the display, for tests of what a window manager changes (frames,
// stacking, work area); it ends with the object.
class WindowManager {
  public:
    WindowManager() : process_({"openbox"}, "") {}
    // Waits until it has taken the screen.
    ::testing::AssertionResult wait_ready(std::chrono::milliseconds timeout = 20s) const;

  private:
    HelperProcess process_;
};

// trayer, an XEmbed tray host 200 × 30 at the top right (`options` adds to its command line);
// it ends with the object.
class TrayHost {
  public:
    explicit TrayHost(const std::vector<std::string>& options = {});
    // Waits until its window exists.
    ::testing::AssertionResult wait_ready(std::chrono::milliseconds timeout = 10s) const;

  private:
    HelperProcess process_;
};

class AppProcess;
// The application's windows an XEmbed tray host has taken in (their parent is not the
// root): its tray icon.
std::vector<std::string> docked_windows(const AppProcess& app);

// The pixels of `frame` on screen, 8-bit RGB.
std::string pixels_of(const Rect& frame);
// How many pixels differ between two captures of the same frame.
size_t differing_pixels(const std::string& before, const std::string& after);

// Waits until the screen inside `frame` shows a drawn page (text and icons: many
// colours) rather than an empty window; for screenshots a person will look at.
bool wait_painted(const Rect& frame, std::chrono::milliseconds timeout = 10s);

// Where `place_near_cursor` puts a window of `width` with the pointer at (px, py) when no
// edge of the screen is near: centred, top edge 40 pixels above the pointer.
Rect placed_at_pointer(int px, int py, int width, int height);

using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// The application in its own temporary XDG folders, started in a process group of its own
// (its web processes die with it). The destructor kills whatever is left.
class AppProcess {
  public:
    AppProcess();
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // The application data folder (stores) and the user temporary folder.
    std::filesystem::path data_dir() const;
    std::filesystem::path temp_dir() const;
    std::filesystem::path root() const { return root_.path(); }
    void write_store(const std::string& name, const Json& content) const;
    std::optional<Json> read_store(const std::string& name) const;

    // The program started; the application as built unless a test names another.
    void set_program(std::filesystem::path program) { program_ = std::move(program); }
    void start(const std::vector<std::string>& args = {});
    // A second launch with the same folders, run to its end: its exit status.
    int launch_again(const std::vector<std::string>& args = {});
    // The same with environment variables changed (none as the value: removed); its exit
    // status and everything it wrote.
    CommandResult launch_again_with(const EnvironmentChanges& changes);
    // Changes the environment of every later start and launch.
    void change_environment(const EnvironmentChanges& changes);
    pid_t pid() const { return pid_; }
    // Follows a process the program started in its own place (it must be this process's
    // child, through PR_SET_CHILD_SUBREAPER): later calls are about it.
    void adopt(pid_t pid) {
        pid_ = pid;
        exit_status_.reset();
    }
    // Writes "activate <id>" to the tray's test control.
    void choose_tray_item(const std::string& item_id);
    void terminate();
    // The exit status once the process has ended within `timeout`; none otherwise.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
    bool running();
    std::string log() const;

    // The application's windows that carry a label (hidden ones included).
    std::vector<AppWindow> windows() const;
    std::optional<AppWindow> window(const std::string& label) const;
    // Waits until the window `label` is viewable with the frame `expected`; on failure the
    // text says what was seen.
    ::testing::AssertionResult wait_for_frame(const std::string& label, const Rect& expected,
                                              std::chrono::milliseconds timeout = 20s) const;
    ::testing::AssertionResult wait_until_gone(const std::string& label,
                                               std::chrono::milliseconds timeout = 20s) const;
    // Starts the program with the pointer at (x, y) and waits until its first shelf stands
    // there at the default size and is painted; `shelf` is then its frame. On failure the
    // text says what was seen, with the program's log.
    ::testing::AssertionResult start_with_shelf_at(int x, int y, Rect& shelf);

  private:
    std::vector<std::string> environment(const EnvironmentChanges& changes = {}) const;
    pid_t spawn(const std::vector<std::string>& args, bool own_group,
                const EnvironmentChanges& changes = {},
                const std::string& log_name = "app.log") const;
    int wait_for_second_launch(pid_t second) const;
    EnvironmentChanges environment_changes_;
    vt::testing::TempDir root_;
    std::filesystem::path program_ = VT_APP_PATH;
    std::filesystem::path control_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

}  // namespace vt::app_test

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/result.h"

namespace vt {

// The one failure of a call that names a window that is not open.
inline Error no_such_window(const std::string& label) {
    return Error{ErrorKind::not_found, "no window labelled \"" + label + "\"", 0};
}

// The one failure of main-thread work asked for after the loop has ended.
inline Error loop_ended() {
    return Error{ErrorKind::interrupted, "the event loop is no longer running", 0};
}

// What a window is built with. Sizes are logical points.
struct WindowAttributes {
    std::string label;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> x;  // no position: the caller places it, or the layer centres it
    std::optional<double> y;
    bool centered = false;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    // Kept above every other window of the application while it is open, always-on-top
    // ones included, without being always on top of other applications.
    bool above_own_windows = false;
};

// A run event of the event loop. An exit request that is not refused ends the loop and
// the process with its code (0 without). `page_gone` says that the page of `window`
// ended (its web process died) and cannot answer until it has loaded again.
struct RunEvent {
    enum class Kind { ready, exit_requested, page_gone, other };
    Kind kind = Kind::other;
    std::optional<int> exit_code;
    std::string window;
    bool exit_refused = false;
    void refuse_exit() { exit_refused = true; }
};

// Windows by label, each showing the page in one web view, and the main event loop.
// Every call may be made from any thread: toolkit work is carried to the main thread
// inside the layer and its result sent back. Every backend answers alike (the suite in
// tests/support/backend_contract.h checks each):
// - A call that names a window that is not open fails with no_such_window(label), kind
//   not_found, one text.
// - close() asks: a window whose close the page intercepts stays open (its page is asked);
//   destroy() removes a window whatever its page says.
// - When the last window goes while the loop runs, by close() or destroy(), an exit
//   request without a code follows, which the run-event handler may refuse.
// - Once the loop has ended, run_on_main_thread() and post_to_main_thread() fail with
//   loop_ended() on every thread and the work never runs; request_exit() and
//   request_restart() do nothing, as the process is already on its way out.
class WindowLayer {
  public:
    virtual ~WindowLayer() = default;

    virtual Status create_window(const WindowAttributes& attributes) = 0;
    // Labels in the registry's order (not defined, but stable while nothing changes).
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool has_window(const std::string& label) = 0;

    virtual Status show(const std::string& label) = 0;
    virtual Status hide(const std::string& label) = 0;
    // A close request the page may prevent; destroy closes without asking.
    virtual Status close(const std::string& label) = 0;
    virtual Status destroy(const std::string& label) = 0;
    virtual Status set_focus(const std::string& label) = 0;
    virtual Result<bool> is_visible(const std::string& label) = 0;

    virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
    virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
    virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
    virtual Result<double> scale_factor(const std::string& label) = 0;
    virtual Status set_outer_position(const std::string& label, PhysicalPosition position) = 0;
    virtual Status set_inner_size(const std::string& label, PhysicalSize size) = 0;
    virtual Status set_inner_size_logical(const std::string& label, LogicalSize size) = 0;
    virtual Status set_always_on_top(const std::string& label, bool value) = 0;
    virtual Status set_visible_on_all_workspaces(const std::string& label, bool value) = 0;
    // The backdrop behind the page: a blurred, rounded surface with this corner radius.
    virtual Status set_backdrop(const std::string& label, double corner_radius) = 0;

    virtual Result<CursorPosition> cursor_position() = 0;
    virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
    virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
    virtual Result<std::vector<Monitor>> available_monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;

    virtual bool is_main_thread() = 0;
    // Runs the work on the main thread: at once when called there, else queued and
    // waited for. Fails only when the loop has ended (also while the work waited).
    virtual Status run_on_main_thread(std::function<void()> work) = 0;
    // Queues the work for the main thread without waiting.
    virtual Status post_to_main_thread(std::function<void()> work) = 0;

    // Asks the loop to exit; the run-event handler may refuse.
    virtual void request_exit(std::optional<int> code) = 0;
    // Ends the loop without asking, its run() saying that the program is to start again.
    virtual void request_restart() = 0;
};

}  // namespace vt

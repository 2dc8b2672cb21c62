#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/common/page_commands.h"
#include "platform/headless/faults.h"

namespace vt {

struct CommandAnswerState;

// One window as the headless desktop holds it.
struct HeadlessWindowState {
    WindowAttributes attributes;  // as built
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    bool visible = false;
    bool focused = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    // Every set_backdrop call adds one backdrop, as the native layer does.
    std::vector<double> backdrop_radii;
    // A close request is refused (as a page that prevents its close) and counted.
    bool prevents_close = false;
    std::size_t close_requests = 0;
};

// One event sent to the pages.
struct EmittedEvent {
    std::string event;
    std::optional<std::string> window;  // none: sent to every window
    Json payload;
};

// One exit request, as the loop handled it.
struct ExitRequestRecord {
    std::optional<int> code;
    bool delivered = false;  // reached the run-event handler (or passed without one)
    bool refused = false;
};

// The answer of a page command: ok and the JSON result, or not ok and the message.
using CommandAnswer = std::pair<bool, Json>;

struct HeadlessDesktopOptions {
    // The first monitor is the primary one. Default: one 1920x1080 monitor at scale 1.
    std::vector<Monitor> monitors = {default_monitor()};
    CursorPosition cursor{960, 540};
    // As a desktop loop does, closing the last window raises an exit request without a
    // code (the application refuses it and stays in the status bar).
    bool exit_request_when_last_window_closes = true;

    static Monitor default_monitor() {
        return Monitor{"headless-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0};
    }
};

// Windows, the page bridge and the event loop in memory. Every call may be made from any
// thread; the window registry, the event record and the work queue are mutex-guarded.
// The main thread is the thread that constructed the desktop, or the one that calls
// run() or start(). Tests that do not call run() drive the queue with pump().
class HeadlessDesktop final : public WindowLayer, public Bridge, public EventLoop, public PageHost {
  public:
    // Added to the inner size of a decorated window to make its outer size.
    static constexpr uint32_t frame_width = 2;
    static constexpr uint32_t frame_height = 32;

    explicit HeadlessDesktop(std::shared_ptr<Faults> faults = std::make_shared<Faults>(),
                             HeadlessDesktopOptions options = {});
    ~HeadlessDesktop() override;
    HeadlessDesktop(const HeadlessDesktop&) = delete;
    HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

    // ---- WindowLayer --------------------------------------------------------------
    Status create_window(const WindowAttributes& attributes) override;
    std::vector<std::string> window_labels() override;
    bool has_window(const std::string& label) override;
    Status show(const std::string& label) override;
    Status hide(const std::string& label) override;
    Status close(const std::string& label) override;
    Status destroy(const std::string& label) override;
    Status set_focus(const std::string& label) override;
    Result<bool> is_visible(const std::string& label) override;
    Result<PhysicalPosition> outer_position(const std::string& label) override;
    Result<PhysicalSize> outer_size(const std::string& label) override;
    Result<PhysicalSize> inner_size(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;
    Status set_outer_position(const std::string& label, PhysicalPosition position) override;
    Status set_inner_size(const std::string& label, PhysicalSize size) override;
    Status set_inner_size_logical(const std::string& label, LogicalSize size) override;
    Status set_always_on_top(const std::string& label, bool value) override;
    Status set_visible_on_all_workspaces(const std::string& label, bool value) override;
    Status set_backdrop(const std::string& label, double corner_radius) override;
    Result<CursorPosition> cursor_position() override;
    Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    bool is_main_thread() override;
    Status run_on_main_thread(std::function<void()> work) override;
    Status post_to_main_thread(std::function<void()> work) override;
    void request_exit(std::optional<int> code) override;
    void request_restart() override;

    // ---- Bridge ---------------------------------------------------------------------
    Status emit_all(const std::string& event, const Json& payload) override;
    Status emit_to(const std::string& label, const std::string& event,
                   const Json& payload) override;

    // ---- PageHost -------------------------------------------------------------------
    // No pointer is pressed on a desktop in memory: there is nothing to move.
    Status start_window_move(const std::string& label) override;
    // As set_prevents_close().
    Status intercept_close(const std::string& label, bool enabled) override;
    // No page runs here: every event is recorded as sent (events()), as a page listening
    // for every name would take it, so nothing waits.
    void page_listens(const std::string&, const std::string&) override {}
    // Recorded as emit_to() or emit_all() record (the sender is not kept).
    Status deliver_event(const std::string& source, const std::optional<std::string>& target,
                         const std::string& event, const Json& payload) override;

    // ---- EventLoop ------------------------------------------------------------------
    // Makes the calling thread the main thread, then start(); a failure prints
    // "Failed to setup app: <text>" and ends with status 1. Otherwise runs queued work
    // until an exit request passes (its code, 0 without) or a restart is asked for.
    LoopExit run(App& app, LoopSetup setup) override;

    // ---- driving the loop from a test -----------------------------------------------
    // What run() does before it waits: makes the calling thread the main thread, keeps
    // the handlers, creates the initial windows, calls setup and sends the ready event.
    // Fails with the window layer's or setup's text. Then drive the queue with pump().
    Status start(App& app, LoopSetup setup);
    // Runs queued main-thread work (also work queued meanwhile) until the queue is
    // empty; returns how many items ran. Does nothing off the main thread.
    std::size_t pump();
    // Runs queued work as it arrives until `done` holds or the time is up; true when
    // `done` held. For work that other threads queue.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Main-thread work waiting in the queue.
    std::size_t queued_work();
    // True once an exit request passed or a restart was asked for. From then on the
    // queue is closed: queued work is dropped and new work is refused.
    bool exit_passed();
    std::optional<int> exit_code();
    bool restart_requested();
    std::vector<ExitRequestRecord> exit_requests();
    // Runs once when an exit passes: for a test that drives the loop with pump() and
    // does there what the caller of run() does after it.
    void on_exit(std::function<void()> hook);

    // A page command sent as window `label`, on the main thread (inline when called
    // there, else queued). "plugin:" commands go through the loop's permission check
    // first (refused: command_not_allowed_message) and then to the platform command
    // handler; every other name goes to the loop's command handler. The future holds
    // the answer.
    std::future<CommandAnswer> deliver_command(const std::string& label, const std::string& name,
                                               Json args, bool local_origin = true);
    // Serves the allowed "plugin:" commands (none by default: they answer "command ...
    // not found").
    void set_platform_commands(CommandHandler handler);

    // ---- the desktop a test sets up ---------------------------------------------------
    void set_monitors(std::vector<Monitor> monitors);  // the first is the primary one
    void set_cursor(CursorPosition position);
    std::optional<HeadlessWindowState> window(const std::string& label);
    std::optional<std::string> focused_window();
    void set_prevents_close(const std::string& label, bool prevents);

    // ---- recorded events --------------------------------------------------------------
    std::vector<EmittedEvent> events();
    std::vector<EmittedEvent> take_events();
    // Called on the sending thread for every event that was sent, in order, while other
    // senders wait. Keep it short: to react to an event (a page answering a request),
    // queue the reaction with post_to_main_thread rather than running it inline.
    void set_event_listener(std::function<void(const EmittedEvent&)> listener);

    Faults& faults() { return *faults_; }

  private:
    struct Window {
        std::string label;
        HeadlessWindowState state;
    };
    Window* find(const std::string& label);  // with mutex_ held
    void clear_focus();                      // with mutex_ held
    std::optional<Monitor> monitor_at(double x, double y) const;
    double scale_at(PhysicalPosition position) const;
    Status remove_window(const std::string& label, bool ask_first, Fault fault);
    template <class F>
    auto with_window(const std::string& label, Fault fault, F&& f)
        -> decltype(f(std::declval<HeadlessWindowState&>()));
    void enqueue(std::function<void()> work);
    bool loop_has_ended();
    bool run_one(std::unique_lock<std::mutex>& lock);
    void deliver_exit(std::size_t record, std::optional<int> code);
    void finish_loop(int code);
    void close_queue();
    void dispatch(const std::string& label, const std::string& name, Json args, bool local_origin,
                  std::shared_ptr<CommandAnswerState> answer);

    std::shared_ptr<Faults> faults_;
    bool exit_on_last_window_;

    std::mutex mutex_;  // windows, monitors, pointer, events, exits, queue
    std::condition_variable queue_changed_;
    std::thread::id main_thread_;
    std::vector<Window> windows_;
    std::vector<Monitor> monitors_;
    CursorPosition cursor_;
    std::vector<EmittedEvent> events_;
    std::vector<ExitRequestRecord> exit_requests_;
    std::optional<int> exit_code_;
    bool restart_requested_ = false;
    std::vector<std::function<void()>> exit_hooks_;
    std::deque<std::function<void()>> queue_;
    bool queue_closed_ = false;
    bool started_ = false;

    // Set by start(); read on the main thread only.
    App* app_ = nullptr;
    LoopSetup setup_;
    CommandHandler platform_commands_;

    // Keeps listener calls in sending order; recursive so an event sent from inside the
    // listener (through a command it runs) does not deadlock.
    std::recursive_mutex listener_mutex_;
    std::function<void(const EmittedEvent&)> listener_;
};

}  // namespace vt

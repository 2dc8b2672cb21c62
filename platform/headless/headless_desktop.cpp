/*
 * Simulates the desktop window layer in memory for tests: windows live in a vector guarded by
 * mutex_, and most calls first ask the shared Faults whether to fail, then look the window up by
 * label. Work for the main thread goes into a queue that run, pump and pump_until drain on the
 * thread that called start, while other threads post into it and may block until it runs. An exit
 * request is queued as work that sends an exit_requested run event, and finish_loop records the
 * code, runs the exit hooks and closes the queue, dropping unrun work so its waiters fail. Page
 * commands are dispatched on the main thread and answered once through CommandAnswerState, and
 * emitted events are recorded and passed to an optional listener.
 */
#include "platform/headless/headless_desktop.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/common/command_dispatch.h"
#include "platform/common/report.h"

namespace vt {

namespace {

// Rounds to the nearest integer, half away from zero, so 100.5 gives 101 and -100.5 gives -101.
// NaN gives 0, and values past the int32 range clamp, so 3e9 gives 2147483647.
int32_t to_signed_pixel(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    double rounded = std::round(value);
    if (rounded <= std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    if (rounded >= std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(rounded);
}

// NaN, zero and negative values give 0. Otherwise it rounds and clamps at the uint32 maximum, so
// 0.4 gives 0 and 799.6 gives 800.
uint32_t to_unsigned_pixel(double value) {
    if (std::isnan(value) || value <= 0) {
        return 0;
    }
    double rounded = std::round(value);
    if (rounded >= std::numeric_limits<uint32_t>::max()) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

// Half-open bounds: a monitor at x 0 and width 1920 holds x 1919.9 but not 1920, so a point on the
// edge between two adjacent monitors belongs only to the right or lower one.
bool contains(const Monitor& monitor, double x, double y) {
    double left = monitor.position.x;
    double top = monitor.position.y;
    return x >= left && x < left + monitor.size.width && y >= top && y < top + monitor.size.height;
}

}  // namespace

// The one answer of a delivered command: the first settles the future.
struct CommandAnswerState {
    std::mutex mutex;
    std::promise<CommandAnswer> promise;
    bool settled = false;

    // Only the first call sets the promise, and later calls are ignored. Setting a std::promise
    // twice throws, and both a Responder and this destructor may answer the same command.
    void settle(bool ok, Json value) {
        std::lock_guard lock(mutex);
        if (!settled) {
            settled = true;
            promise.set_value({ok, std::move(value)});
        }
    }
    // Dropped unrun (the loop ended with the command still queued): answered all the same,
    // as a dropped Responder is, instead of leaving its waiter a broken promise.
    ~CommandAnswerState() { settle(false, Json("the command ended without an answer")); }
};

// main_thread_ starts as the constructing thread, and start replaces it with the thread that runs
// the loop.
HeadlessDesktop::HeadlessDesktop(std::shared_ptr<Faults> faults, HeadlessDesktopOptions options)
    : faults_(std::move(faults)),
      exit_on_last_window_(options.exit_request_when_last_window_closes),
      main_thread_(std::this_thread::get_id()),
      monitors_(std::move(options.monitors)),
      cursor_(options.cursor) {
    // A missing Faults is replaced by an empty private one, so every faults_->check call below
    // needs no null test.
    if (!faults_) {
        faults_ = std::make_shared<Faults>();
    }
}

HeadlessDesktop::~HeadlessDesktop() {
    // Drops any queued work, which releases callers still blocked in run_on_main_thread and
    // settles pending command futures with a failure.
    close_queue();
}

// ---- windows ------------------------------------------------------------------------

HeadlessDesktop::Window* HeadlessDesktop::find(const std::string& label) {
    // Linear search by label, with mutex_ held by the caller. Labels are unique because
    // create_window refuses duplicates. The pointer is invalidated by any push_back or erase on
    // windows_.
    for (auto& window : windows_) {
        if (window.label == label) {
            return &window;
        }
    }
    return nullptr;
}

void HeadlessDesktop::clear_focus() {
    // Keeps at most one window focused: callers clear every flag before setting one. The caller
    // holds mutex_.
    for (auto& window : windows_) {
        window.state.focused = false;
    }
}

std::optional<Monitor> HeadlessDesktop::monitor_at(double x, double y) const {
    // When monitors overlap, the first in list order wins. Callers hold mutex_.
    for (const auto& monitor : monitors_) {
        if (contains(monitor, x, y)) {
            return monitor;
        }
    }
    return std::nullopt;
}

double HeadlessDesktop::scale_at(PhysicalPosition position) const {
    // A point on no monitor takes the first monitor's scale, which is treated as the primary. With
    // no monitors at all the scale is 1.0.
    if (auto monitor = monitor_at(position.x, position.y)) {
        return monitor->scale_factor;
    }
    return monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
}

// The fault check runs before mutex_ is taken, and an injected failure wins even for a window that
// does not exist. f runs with mutex_ held, so it may only use helpers that do not lock, such as
// clear_focus and scale_at. Each fail(...) here must convert to f's return type.
template <class F>
auto HeadlessDesktop::with_window(const std::string& label, Fault fault, F&& f)
    -> decltype(f(std::declval<HeadlessWindowState&>())) {
    if (auto failure = faults_->check(fault, {label})) {
        return fail(std::move(*failure));
    }
    std::lock_guard lock(mutex_);
    Window* window = find(label);
    if (window == nullptr) {
        return fail(no_such_window(label));
    }
    return f(window->state);
}

Status HeadlessDesktop::create_window(const WindowAttributes& attributes) {
    // Checked before the duplicate test, so an injected failure is returned even when the label is
    // already taken.
    if (auto failure = faults_->check(Fault::create_window, {attributes.label})) {
        return fail(std::move(*failure));
    }
    std::lock_guard lock(mutex_);
    if (find(attributes.label) != nullptr) {
        return fail(ErrorKind::already_exists,
                    "a window labelled \"" + attributes.label + "\" already exists");
    }
    // The first monitor is the primary. Without monitors, logical units map one to one onto
    // pixels.
    const double primary_scale = monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
    HeadlessWindowState state;
    state.attributes = attributes;
    state.visible = attributes.visible;
    state.always_on_top = attributes.always_on_top;
    state.visible_on_all_workspaces = attributes.visible_on_all_workspaces;

    // An explicit place needs both x and y and no centring. With a primary of scale 2 covering
    // (0,0)-(1920,1080), x 100 and y 50 become (200,100). The size then uses the scale where that
    // point lands, so width 800 becomes 1600.
    if (attributes.x && attributes.y && !attributes.centered) {
        state.outer_position = {to_signed_pixel(*attributes.x * primary_scale),
                                to_signed_pixel(*attributes.y * primary_scale)};
        double scale = scale_at(state.outer_position);
        state.inner_size = {to_unsigned_pixel(attributes.width * scale),
                            to_unsigned_pixel(attributes.height * scale)};
    } else {
        // Centred in the primary monitor's work area.
        state.inner_size = {to_unsigned_pixel(attributes.width * primary_scale),
                            to_unsigned_pixel(attributes.height * primary_scale)};
        // Without monitors the window is not centred, and outer_position keeps its default. With a
        // 1920-wide work area at x 0 and an undecorated 800-pixel window, x is (1920-800)/2 = 560.
        // Decorations add frame_width to the width being centred.
        if (!monitors_.empty()) {
            const Monitor& primary = monitors_.front();
            double outer_width =
                state.inner_size.width + (attributes.decorations ? frame_width : 0);
            double outer_height =
                state.inner_size.height + (attributes.decorations ? frame_height : 0);
            state.outer_position = {
                to_signed_pixel(primary.work_area_position.x +
                                (primary.work_area_size.width - outer_width) / 2),
                to_signed_pixel(primary.work_area_position.y +
                                (primary.work_area_size.height - outer_height) / 2)};
        }
    }
    // Focus is granted only to a window created both visible and focused, and it takes focus from
    // every other window.
    if (attributes.visible && attributes.focused) {
        clear_focus();
        state.focused = true;
    }
    // Creation order is kept, and window_labels returns labels in that order.
    windows_.push_back({attributes.label, std::move(state)});
    return {};
}

std::vector<std::string> HeadlessDesktop::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& window : windows_) {
        labels.push_back(window.label);
    }
    return labels;
}

bool HeadlessDesktop::has_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    return find(label) != nullptr;
}

Status HeadlessDesktop::show(const std::string& label) {
    return with_window(label, Fault::show, [](HeadlessWindowState& state) -> Status {
        state.visible = true;
        return {};
    });
}

Status HeadlessDesktop::hide(const std::string& label) {
    return with_window(label, Fault::hide, [&](HeadlessWindowState& state) -> Status {
        state.visible = false;
        state.focused = false;
        return {};
    });
}

Status HeadlessDesktop::remove_window(const std::string& label, bool ask_first, Fault fault) {
    // close and destroy each check their own Fault, and both target the label.
    if (auto failure = faults_->check(fault, {label})) {
        return fail(std::move(*failure));
    }
    bool last_window_gone = false;
    {
        std::lock_guard lock(mutex_);
        Window* window = find(label);
        if (window == nullptr) {
            return fail(no_such_window(label));
        }
        // When close meets a window that prevents closing, it only counts the request, and the
        // window stays.
        if (ask_first && window->state.prevents_close) {
            ++window->state.close_requests;
            return {};
        }
        std::erase_if(windows_, [&](const Window& w) { return w.label == label; });
        // Only after start, and before the loop has ended or an exit code is set. So removing
        // windows before the loop starts, or during shutdown, never asks for an exit.
        last_window_gone = windows_.empty() && started_ && !queue_closed_ && !exit_code_;
    }
    // Called after the lock is released, because request_exit takes the non-recursive mutex_
    // itself.
    if (last_window_gone && exit_on_last_window_) {
        request_exit(std::nullopt);
    }
    return {};
}

Status HeadlessDesktop::close(const std::string& label) {
    return remove_window(label, true, Fault::close);
}

Status HeadlessDesktop::destroy(const std::string& label) {
    return remove_window(label, false, Fault::destroy);
}

Status HeadlessDesktop::set_focus(const std::string& label) {
    // Focus is given even to a hidden window, and its visibility is left unchanged.
    return with_window(label, Fault::set_focus, [&](HeadlessWindowState& state) -> Status {
        clear_focus();
        state.focused = true;
        return {};
    });
}

Result<bool> HeadlessDesktop::is_visible(const std::string& label) {
    return with_window(label, Fault::is_visible,
                       [](HeadlessWindowState& state) -> Result<bool> { return state.visible; });
}

Result<PhysicalPosition> HeadlessDesktop::outer_position(const std::string& label) {
    return with_window(label, Fault::outer_position,
                       [](HeadlessWindowState& state) -> Result<PhysicalPosition> {
                           return state.outer_position;
                       });
}

Result<PhysicalSize> HeadlessDesktop::outer_size(const std::string& label) {
    // Decorated windows add frame_width and frame_height around the stored inner size. Undecorated
    // ones report the inner size.
    return with_window(label, Fault::outer_size,
                       [](HeadlessWindowState& state) -> Result<PhysicalSize> {
                           PhysicalSize size = state.inner_size;
                           if (state.attributes.decorations) {
                               size.width += frame_width;
                               size.height += frame_height;
                           }
                           return size;
                       });
}

Result<PhysicalSize> HeadlessDesktop::inner_size(const std::string& label) {
    return with_window(
        label, Fault::inner_size,
        [](HeadlessWindowState& state) -> Result<PhysicalSize> { return state.inner_size; });
}

Result<double> HeadlessDesktop::scale_factor(const std::string& label) {
    // Derived on every call from the window's top-left corner, so moving the window onto another
    // monitor changes the answer.
    return with_window(label, Fault::scale_factor,
                       [&](HeadlessWindowState& state) -> Result<double> {
                           return scale_at(state.outer_position);
                       });
}

Status HeadlessDesktop::set_outer_position(const std::string& label, PhysicalPosition position) {
    return with_window(label, Fault::set_outer_position, [&](HeadlessWindowState& state) -> Status {
        state.outer_position = position;
        return {};
    });
}

Status HeadlessDesktop::set_inner_size(const std::string& label, PhysicalSize size) {
    // Recorded as given: the layer does not enforce the minimum size, so callers' own
    // clamping stays visible to tests.
    return with_window(label, Fault::set_inner_size, [&](HeadlessWindowState& state) -> Status {
        state.inner_size = size;
        return {};
    });
}

Status HeadlessDesktop::set_inner_size_logical(const std::string& label, LogicalSize size) {
    // Scaled by the scale at the window's current position: 400x300 on a monitor of scale 1.5
    // becomes 600x450 pixels.
    return with_window(label, Fault::set_inner_size, [&](HeadlessWindowState& state) -> Status {
        double scale = scale_at(state.outer_position);
        state.inner_size = {to_unsigned_pixel(size.width * scale),
                            to_unsigned_pixel(size.height * scale)};
        return {};
    });
}

Status HeadlessDesktop::set_always_on_top(const std::string& label, bool value) {
    return with_window(label, Fault::set_always_on_top, [&](HeadlessWindowState& state) -> Status {
        state.always_on_top = value;
        return {};
    });
}

Status HeadlessDesktop::set_visible_on_all_workspaces(const std::string& label, bool value) {
    return with_window(label, Fault::set_visible_on_all_workspaces,
                       [&](HeadlessWindowState& state) -> Status {
                           state.visible_on_all_workspaces = value;
                           return {};
                       });
}

Status HeadlessDesktop::set_backdrop(const std::string& label, double corner_radius) {
    return with_window(label, Fault::set_backdrop, [&](HeadlessWindowState& state) -> Status {
        // Every call is appended, so tests can see the full history of radii and not only the last
        // one.
        state.backdrop_radii.push_back(corner_radius);
        return {};
    });
}

Result<CursorPosition> HeadlessDesktop::cursor_position() {
    // Has no target, so only rules set without a target can match.
    if (auto failure = faults_->check(Fault::cursor_position)) {
        return fail(std::move(*failure));
    }
    // Returns whatever the options or set_cursor last gave, because nothing here moves the cursor.
    std::lock_guard lock(mutex_);
    return cursor_;
}

Result<std::optional<Monitor>> HeadlessDesktop::current_monitor(const std::string& label) {
    return with_window(label, Fault::current_monitor,
                       [&](HeadlessWindowState& state) -> Result<std::optional<Monitor>> {
                           // Judged by the top-left corner alone, so a window whose corner lies
                           // off every monitor has no current monitor.
                           return monitor_at(state.outer_position.x, state.outer_position.y);
                       });
}

Result<std::optional<Monitor>> HeadlessDesktop::monitor_from_point(double x, double y) {
    if (auto failure = faults_->check(Fault::monitor_from_point)) {
        return fail(std::move(*failure));
    }
    std::lock_guard lock(mutex_);
    return monitor_at(x, y);
}

Result<std::vector<Monitor>> HeadlessDesktop::available_monitors() {
    if (auto failure = faults_->check(Fault::available_monitors)) {
        return fail(std::move(*failure));
    }
    std::lock_guard lock(mutex_);
    return monitors_;
}

Result<std::optional<Monitor>> HeadlessDesktop::primary_monitor() {
    if (auto failure = faults_->check(Fault::primary_monitor)) {
        return fail(std::move(*failure));
    }
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) {
        return std::optional<Monitor>();
    }
    return std::optional<Monitor>(monitors_.front());
}

void HeadlessDesktop::set_monitors(std::vector<Monitor> monitors) {
    // A test hook with no fault check. Existing windows keep their sizes, though scale_factor and
    // current_monitor then answer from the new list.
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void HeadlessDesktop::set_cursor(CursorPosition position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}

std::optional<HeadlessWindowState> HeadlessDesktop::window(const std::string& label) {
    // Returns a copy of the state, so later changes to the window do not reach the caller.
    std::lock_guard lock(mutex_);
    if (Window* window = find(label)) {
        return window->state;
    }
    return std::nullopt;
}

std::optional<std::string> HeadlessDesktop::focused_window() {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) {
        if (window.state.focused) {
            return window.label;
        }
    }
    return std::nullopt;
}

Status HeadlessDesktop::start_window_move(const std::string& label) {
    // Has no fault check and changes nothing: the only failure is a missing window.
    return has_window(label) ? Status{} : fail(no_such_window(label));
}

Status HeadlessDesktop::intercept_close(const std::string& label, bool enabled) {
    // Unlike set_prevents_close, this reports a missing window as an error. It has no fault check.
    std::lock_guard lock(mutex_);
    Window* window = find(label);
    if (window == nullptr) {
        return fail(no_such_window(label));
    }
    window->state.prevents_close = enabled;
    return {};
}

Status HeadlessDesktop::deliver_event(const std::string&, const std::optional<std::string>& target,
                                      const std::string& event, const Json& payload) {
    // The first argument is ignored. With a target, the event goes only to that label through
    // emit_to; otherwise it goes to all through emit_all.
    return target ? emit_to(*target, event, payload) : emit_all(event, payload);
}

void HeadlessDesktop::set_prevents_close(const std::string& label, bool prevents) {
    std::lock_guard lock(mutex_);
    if (Window* window = find(label)) {
        window->state.prevents_close = prevents;
    }
}

// ---- main-thread work ------------------------------------------------------------------

bool HeadlessDesktop::is_main_thread() {
    // Takes the lock because start rewrites main_thread_.
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void HeadlessDesktop::enqueue(std::function<void()> work) {
    // The caller holds mutex_. The notification wakes run and pump_until waiting on
    // queue_changed_.
    queue_.push_back(std::move(work));
    queue_changed_.notify_all();
}

Status HeadlessDesktop::post_to_main_thread(std::function<void()> work) {
    if (auto failure = faults_->check(Fault::post_to_main_thread)) {
        return fail(std::move(*failure));
    }
    std::lock_guard lock(mutex_);
    // Once close_queue has run, new work is refused and not silently dropped.
    if (queue_closed_) {
        return fail(loop_ended());
    }
    enqueue(std::move(work));
    return {};
}

Status HeadlessDesktop::run_on_main_thread(std::function<void()> work) {
    if (auto failure = faults_->check(Fault::run_on_main_thread)) {
        return fail(std::move(*failure));
    }
    if (loop_has_ended()) {
        return fail(loop_ended());
    }
    // On the main thread the work runs at once. Queuing it and then waiting would block the very
    // thread that must drain the queue.
    if (is_main_thread()) {
        work();
        return {};
    }
    // The promise lives in the queued work: work dropped unrun (the loop ended) breaks
    // it, which releases the waiter with a failure.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, because the loop may have ended after loop_has_ended
        // answered.
        if (queue_closed_) {
            return fail(loop_ended());
        }
        // The lambda owns the promise. If close_queue drops it unrun, the promise is destroyed
        // unset and the future reports broken_promise.
        enqueue([work = std::move(work), done = std::move(done)] {
            work();
            done->set_value();
        });
    }
    try {
        // Blocks until the main thread has run the work, or until the queued work is dropped.
        finished.get();
    } catch (const std::future_error&) {
        return fail(loop_ended());
    }
    return {};
}

bool HeadlessDesktop::run_one(std::unique_lock<std::mutex>& lock) {
    // The lock is held on entry and on return. The work runs unlocked so that it can call members
    // that take mutex_, which would otherwise deadlock.
    if (queue_.empty()) {
        return false;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release what the work holds before taking the lock again
    lock.lock();
    return true;
}

std::size_t HeadlessDesktop::pump() {
    std::unique_lock lock(mutex_);
    // Only the main thread may drain the queue, and any other caller runs nothing and gets 0.
    if (std::this_thread::get_id() != main_thread_) {
        return 0;
    }
    std::size_t ran = 0;
    // Stops as soon as an exit code is set, even with work left. The result counts only the items
    // run.
    while (!exit_code_ && run_one(lock)) {
        ++ran;
    }
    return ran;
}

bool HeadlessDesktop::pump_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
    // `done` may depend on other threads, so it is asked again at short intervals.
    constexpr auto kRecheck = std::chrono::milliseconds(2);
    // For example, a 5 ms timeout with nothing queued asks done about three times before giving
    // up.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != main_thread_) {
        return false;
    }
    while (true) {
        while (!exit_code_ && run_one(lock)) {
        }
        lock.unlock();
        // done is asked without the lock, so it may query this desktop.
        bool finished = done();
        lock.lock();
        if (finished) {
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Wakes early when work arrives. Near the deadline the wait shrinks so as not to overshoot
        // it.
        queue_changed_.wait_until(lock, std::min(deadline, now + kRecheck),
                                  [&] { return !queue_.empty(); });
    }
}

void HeadlessDesktop::close_queue() {
    // Safe to call more than once: later calls find the queue empty and already closed.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        queue_closed_ = true;
        dropped.swap(queue_);
        queue_changed_.notify_all();
    }
    // Dropped outside the lock: breaking the waiters' promises wakes them.
}

// ---- exit requests -----------------------------------------------------------------------

void HeadlessDesktop::request_exit(std::optional<int> code) {
    std::lock_guard lock(mutex_);
    // Ignored once the loop has ended or an exit code is set, so no record is made for it.
    if (queue_closed_ || exit_code_) {
        return;
    }
    // The index stays valid because exit_requests_ only grows and is never cleared.
    std::size_t record = exit_requests_.size();
    exit_requests_.push_back({code, false, false});
    // Delivery is deferred to the main thread, so the exit only happens when the loop or a pump
    // runs this work.
    enqueue([this, record, code] { deliver_exit(record, code); });
}

void HeadlessDesktop::deliver_exit(std::size_t record, std::optional<int> code) {
    RunEvent event;
    event.kind = RunEvent::Kind::exit_requested;
    event.exit_code = code;
    // The handler runs without mutex_ held and may set exit_refused to keep the loop going.
    if (app_ != nullptr && setup_.on_run_event) {
        setup_.on_run_event(*app_, event);
    }
    {
        std::lock_guard lock(mutex_);
        exit_requests_[record].delivered = true;
        exit_requests_[record].refused = event.exit_refused;
        // Also stops when another path set an exit code while the handler ran, so the first code
        // is kept.
        if (event.exit_refused || exit_code_) {
            return;
        }
    }
    // An exit requested without a code ends the loop with 0.
    finish_loop(code.value_or(0));
}

// Unlike request_exit, this is neither queued nor refusable: the loop ends at once with code 0 and
// the restart flag set.
void HeadlessDesktop::request_restart() {
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) {
            return;
        }
        restart_requested_ = true;
    }
    finish_loop(0);
}

void HeadlessDesktop::finish_loop(int code) {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex_);
        // The first finish wins, and later codes are ignored.
        if (exit_code_) {
            return;
        }
        exit_code_ = code;
        // Hooks are taken out under the lock and run outside it, so they may call back in. A hook
        // added after this point is never run.
        hooks.swap(exit_hooks_);
        queue_changed_.notify_all();
    }
    for (auto& hook : hooks) {
        hook();
    }
    // The process would end here: work still queued never runs, and its waiters are
    // released with a failure.
    close_queue();
}

void HeadlessDesktop::on_exit(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    exit_hooks_.push_back(std::move(hook));
}

bool HeadlessDesktop::loop_has_ended() {
    // exit_code_ is set before the queue closes, so while exit hooks run exit_passed can be true
    // while this is still false.
    std::lock_guard lock(mutex_);
    return queue_closed_;
}

bool HeadlessDesktop::exit_passed() {
    std::lock_guard lock(mutex_);
    return exit_code_.has_value();
}

std::optional<int> HeadlessDesktop::exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool HeadlessDesktop::restart_requested() {
    std::lock_guard lock(mutex_);
    return restart_requested_;
}

std::size_t HeadlessDesktop::queued_work() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::vector<ExitRequestRecord> HeadlessDesktop::exit_requests() {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

// ---- the loop ----------------------------------------------------------------------------

Status HeadlessDesktop::start(App& app, LoopSetup setup) {
    {
        std::lock_guard lock(mutex_);
        // started_ is never reset, so a desktop runs its loop at most once, even after run has
        // returned.
        if (started_) {
            return fail(ErrorKind::other, "the event loop is already running");
        }
        started_ = true;
        main_thread_ = std::this_thread::get_id();
    }
    app_ = &app;
    setup_ = std::move(setup);
    // Initial windows are made in order. The first failure aborts start and leaves the earlier
    // windows in place.
    for (const auto& attributes : setup_.initial_windows) {
        if (auto created = create_window(attributes); !created) {
            return created;
        }
    }
    // The setup callback runs after the initial windows exist, and the ready event is sent only
    // once it succeeds.
    if (setup_.setup) {
        if (auto ready = setup_.setup(app); !ready) {
            return ready;
        }
    }
    if (setup_.on_run_event) {
        RunEvent event;
        event.kind = RunEvent::Kind::ready;
        setup_.on_run_event(app, event);
    }
    return {};
}

LoopExit HeadlessDesktop::run(App& app, LoopSetup setup) {
    if (auto started = start(app, std::move(setup)); !started) {
        // A failed start closes the queue so that waiters are released, and ends with code 1 and
        // no restart.
        report_line("Failed to setup app: " + started.error().text);
        close_queue();
        return LoopExit{1, false};
    }
    std::unique_lock lock(mutex_);
    while (!exit_code_) {
        // Sleeps until work arrives or an exit code is set. Work still queued when the code is set
        // is left for close_queue to drop.
        queue_changed_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
        if (!exit_code_) {
            run_one(lock);
        }
    }
    // Read under the lock, before close_queue takes the lock again.
    LoopExit exit{*exit_code_, restart_requested_};
    lock.unlock();
    close_queue();
    return exit;
}

// ---- commands and events ------------------------------------------------------------------

void HeadlessDesktop::set_platform_commands(CommandHandler handler) {
    std::lock_guard lock(mutex_);
    platform_commands_ = std::move(handler);
}

std::future<CommandAnswer> HeadlessDesktop::deliver_command(const std::string& label,
                                                            const std::string& name, Json args,
                                                            bool local_origin) {
    auto answer = std::make_shared<CommandAnswerState>();
    auto future = answer->promise.get_future();
    // On the main thread the command is dispatched at once. The future may already be ready, or it
    // is settled later by the Responder.
    if (is_main_thread()) {
        dispatch(label, name, std::move(args), local_origin, answer);
        return future;
    }
    // The lambda holds a share of the answer. If it is dropped unrun, the last share's destructor
    // answers it with a failure.
    auto work = [this, label, name, args = std::move(args), local_origin, answer]() mutable {
        dispatch(label, name, std::move(args), local_origin, answer);
    };
    // A post refused by a fault or an ended loop is answered at once with the error text.
    if (auto posted = post_to_main_thread(std::move(work)); !posted) {
        answer->settle(false, Json(posted.error().text));
    }
    return future;
}

void HeadlessDesktop::dispatch(const std::string& label, const std::string& name, Json args,
                               bool local_origin, std::shared_ptr<CommandAnswerState> answer) {
    // Commands need a started loop and an existing source window before routing.
    if (app_ == nullptr) {
        answer->settle(false, Json("the event loop is not running"));
        return;
    }
    if (!has_window(label)) {
        answer->settle(false, Json(no_such_window(label).text));
        return;
    }
    // The platform handler is filled in under mutex_, so a concurrent set_platform_commands cannot
    // change it mid-copy.
    CommandRoutes routes{setup_.permissions, {}, setup_.commands};
    {
        std::lock_guard lock(mutex_);
        routes.platform = platform_commands_;
    }
    dispatch_page_command(
        *app_, routes,
        CommandCall{name, std::move(args), label, Responder([answer](bool ok, Json value) {
                        answer->settle(ok, std::move(value));
                    })},
        local_origin);
}

Status HeadlessDesktop::emit_all(const std::string& event, const Json& payload) {
    // The target is only the event name, so a rule naming a window label never matches a
    // broadcast.
    if (auto failure = faults_->check(Fault::emit, {event})) {
        return fail(std::move(*failure));
    }
    EmittedEvent emitted{event, std::nullopt, payload};
    // Held through recording and the listener call, so the listener sees events in recorded order
    // and set_event_listener waits for calls in progress. Being recursive, it lets a listener emit
    // again on the same thread.
    std::lock_guard<std::recursive_mutex> listening(listener_mutex_);
    {
        std::lock_guard lock(mutex_);
        events_.push_back(emitted);
    }
    if (listener_) {
        listener_(emitted);
    }
    return {};
}

Status HeadlessDesktop::emit_to(const std::string& label, const std::string& event,
                                const Json& payload) {
    // Matched by the event name or the receiving label, so a rule on either fails the emit.
    if (auto failure = faults_->check(Fault::emit, {event, label})) {
        return fail(std::move(*failure));
    }
    EmittedEvent emitted{event, label, payload};
    std::lock_guard<std::recursive_mutex> listening(listener_mutex_);
    {
        std::lock_guard lock(mutex_);
        events_.push_back(emitted);
    }
    if (listener_) {
        listener_(emitted);
    }
    return {};
}

std::vector<EmittedEvent> HeadlessDesktop::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<EmittedEvent> HeadlessDesktop::take_events() {
    std::lock_guard lock(mutex_);
    // Returns the recorded events and leaves the record empty, so a test sees each event once.
    return std::exchange(events_, {});
}

void HeadlessDesktop::set_event_listener(std::function<void(const EmittedEvent&)> listener) {
    std::lock_guard<std::recursive_mutex> listening(listener_mutex_);
    listener_ = std::move(listener);
}

}  // namespace vt

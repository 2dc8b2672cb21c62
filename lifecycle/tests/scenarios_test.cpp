// Whole phases driven on one thread over the headless backend: each row is a sequence
// of inputs and the events (exact payload bytes), standard-error lines, exit requests
// and lifecycle state they must leave.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/settings.h"
#include "lifecycle/acknowledgements.h"
#include "lifecycle/coordinator.h"
#include "lifecycle/tests/lifecycle_fixture.h"
#include "tests/support/case_names.h"

namespace vt {
namespace {

using testing::CapturedReports;
using testing_support::LifecycleFixture;
using testing_support::LifecycleSnapshot;

using Action = std::function<void(LifecycleFixture&)>;

// One row of the table. Any field a row leaves out stays at its default, so a row without events,
// stderr_lines or exits expects none of them. An omitted expect is a snapshot with empty sets, no
// phase and nothing approved.
struct Scenario {
    // Also the test's name once sanitized, and the only thing PrintTo shows for the row.
    const char* name;
    // Opened as windows with these labels, in order, before the first step runs.
    std::vector<std::string> windows;
    // Run in order on the test thread. The desktop is pumped once after each step, so what a step
    // queues reaches its handler before the next step starts.
    std::vector<Action> steps;
    // Compared in full and in order, as take_events renders them: "event@target payload", where
    // "*" means a broadcast and the payload is the exact dumped JSON.
    std::vector<std::string> events;
    std::vector<std::string> stderr_lines;
    // A phase that ends in an exit shows as a later "0 passed" entry after the refused request
    // that started it, as in "1 refused", "0 passed".
    std::vector<std::string> exits;  // "<code or none> refused|passed"
    // Compared with the whole snapshot after the last step, so every record field a row does not
    // name must still be at its default.
    LifecycleSnapshot expect;
};

// Googletest uses this to print a parameter. Printing only the name keeps the std::function steps
// out of failure messages.
void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

// A step that raises an exit request; std::nullopt stands for a request without a code.
Action exit_request(std::optional<int> code) {
    // request_exit pumps once so the run-event handler sees the request inside the step; the
    // scenario loop then pumps again.
    return [code](LifecycleFixture& f) { f.request_exit(code); };
}

// A step that runs a main command by name and expects success with a JSON null answer. The name
// and args are captured by value, so the step can run after the builder returns. A failing ASSERT
// inside the lambda only leaves the lambda, so the scenario goes on with its next step.
Action ok(std::string name, Json args = Json::object()) {
    return [name, args](LifecycleFixture& f) {
        // An unknown name comes back as a not_found error, so a misspelt command fails the
        // assertion below and shows its text.
        auto answer = f.command(name, args);
        // The streamed message is only evaluated when the assertion fails, so error() is read only
        // when there is no value.
        ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().text;
        // EXPECT rather than ASSERT: an answer other than null is recorded, but the step still
        // counts as run.
        EXPECT_EQ(*answer, Json(nullptr)) << name;
    };
}

// The shelf page's report that it is ready. The rows show that only ready shelves get a flush
// request when a phase starts.
Action shelf_ready(std::string label) {
    return ok("shelf_ready", {{"label", label}});
}
// A shelf's answer to a flush request, tagged with the generation it answers. The rows pass an
// older generation to show that such answers are accepted and change nothing.
Action flushed(std::string label, uint64_t generation) {
    return ok("finish_shelf_flush", {{"label", label}, {"generation", generation}});
}

// Closes the shelf in the lifecycle directly, without a command. Its label then appears in
// closed_shelves, and the shelf no longer holds a phase.
Action forget(std::string label) {
    return [label](LifecycleFixture& f) { ASSERT_TRUE(close_shelf_in_lifecycle(f.app(), label)); };
}

// Admits one transfer and keeps its guard in the fixture. The transfer stays counted in
// active_transfers until release() or TearDown clears guards_.
Action admit() {
    return [](LifecycleFixture& f) {
        // Admission can fail. The error text is shown so a refused admission is told apart from
        // other failures.
        auto guard = admit_transfer(f.app());
        ASSERT_TRUE(guard.has_value()) << guard.error().text;
        // Moved in, so the fixture's vector owns the guard from here on.
        f.guards_.push_back(std::move(*guard));
    };
}

// Releases the most recently admitted guard. In the rows, releasing the last counted transfer is
// what lets a waiting quit go on: one release ends the "running transfer" row, and two of three
// releases leave active_transfers at 1 with no exit.
Action release() {
    return [](LifecycleFixture& f) {
        // Checked first, because back() on an empty vector is undefined. A row with more releases
        // than admits fails here instead.
        ASSERT_FALSE(f.guards_.empty());
        // Moved out before pop_back, so the vector never keeps a moved-from guard.
        TransferGuard guard = std::move(f.guards_.back());
        f.guards_.pop_back();
        release_transfer(std::move(guard));
    };
}

// Writes the generation straight into the lifecycle state under its lock. The next phase numbers
// on from it: 6 gives 7, max-1 gives the maximum, and the maximum wraps to 1, skipping 0.
Action set_generation(uint64_t generation) {
    return [generation](LifecycleFixture& f) {
        // with_lifecycle asserts the lock can be taken, so an unusable lock fails the step.
        f.with_lifecycle([&](LifecycleState& s) { s.generation = generation; });
    };
}

// Stores "persistShelves" in the settings store as the given JSON value. Only JSON true turns up
// as true in a flush request; the string "true" gives false.
Action persist_shelves(Json value) {
    return [value](LifecycleFixture& f) {
        auto store = f.app().stores().open(kSettingsStore);
        // The flush request reads this value, so a store that cannot be opened must fail the step
        // here.
        ASSERT_TRUE(store.has_value());
        (*store)->set("persistShelves", value);
    };
}

// Makes every emit matching target fail with this text. The rows pass either a window label, as in
// "shelf-1", or an event name, as in "app:request-quit".
Action fail_emit(std::string target, std::string text) {
    // fail_always holds for the rest of the scenario, unlike the fail_once used in the
    // start-announcement row.
    return
        [target, text](LifecycleFixture& f) { f.faults().fail_always(Fault::emit, text, target); };
}

// The event loop's report that the page of `label` ended with its web process.
Action page_gone(std::string label) {
    // Delivered by calling the run-event handler directly, without the desktop's queue. The pump
    // after the step then handles whatever it queued.
    return [label](LifecycleFixture& f) {
        // The rows show a gone page stops holding a quit whether it was asked, ready or not, and
        // that a later ready report puts it back among those asked.
        RunEvent event{RunEvent::Kind::page_gone};
        event.window = label;
        on_run_event(f.app(), event);
    };
}

// A step that re-checks the lifecycle without any new input.
Action advance() {
    // Rows use it to show that a re-check neither moves a waiting phase nor sends a request a
    // second time.
    return [](LifecycleFixture& f) { advance_lifecycle(f.app()); };
}

// Broadcast to every window ("*"); the payload bytes must match the emitted JSON exactly.
const std::string kStarting1 = "app:lifecycle-starting@* {\"generation\":1}";
// The cancellation broadcast for generation 1, expected after a failed send or a failed start
// announcement.
const std::string kCancelled1 = "app:lifecycle-cancelled@* {\"generation\":1}";
// Builds the expected flush event for one shelf. std::to_string writes the full uint64, so the
// maximum renders as 18446744073709551615, the same as the emitted payload. The key order and the
// bare true/false must match the dump byte for byte.
std::string flush_request(const std::string& label, uint64_t generation, bool persist) {
    return "app:request-shelf-flush@" + label + " {\"generation\":" + std::to_string(generation) +
           ",\"persistShelves\":" + (persist ? "true" : "false") + "}";
}
// Expected on standard error once per exit request made while a transfer is counted; the "second
// request joins" row expects it twice.
const char* kTransferLine = "Vantorelk will quit after the active file transfer finishes";

// Each row becomes one test case. Designated initializers must follow the member order of
// Scenario: name, windows, steps, events, stderr_lines, exits, expect.
const Scenario kScenarios[] = {
    {.name = "exit without code and no window is refused silently",
     .steps = {exit_request(std::nullopt)},
     .exits = {"none refused"},
     .expect = {}},
    {.name = "exit with code and no window quits at once",
     .steps = {exit_request(1)},
     .events = {kStarting1},
     .exits = {"1 refused", "0 passed"},
     .expect = {.record = {.generation = 1, .phase_active = true}, .exit_approved = true}},
    {.name = "exit without code with a window starts a quit",
     .windows = {"shelf-0"},
     .steps = {exit_request(std::nullopt)},
     .events = {kStarting1},
     .exits = {"none refused"},
     .expect = {.record = {.generation = 1,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "ready shelves are asked once each and the last answer quits",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {shelf_ready("shelf-0"), shelf_ready("shelf-1"), exit_request(0),
               flushed("shelf-0", 1), advance(), flushed("shelf-1", 1)},
     .events = {kStarting1, flush_request("shelf-0", 1, false), flush_request("shelf-1", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0", "shelf-1"},
                           .generation = 1,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "a shelf not yet ready holds the flush requests back",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {shelf_ready("shelf-0"), exit_request(0), advance()},
     .events = {kStarting1},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "the late ready report releases both requests",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {shelf_ready("shelf-0"), exit_request(0), shelf_ready("shelf-1")},
     .events = {kStarting1, flush_request("shelf-0", 1, false), flush_request("shelf-1", 1, false)},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0", "shelf-1"},
                           .pending_flushes = {"shelf-0", "shelf-1"},
                           .generation = 1,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "persistShelves true in the settings store reaches the request",
     .windows = {"shelf-0"},
     .steps = {persist_shelves(true), shelf_ready("shelf-0"), exit_request(0)},
     .events = {kStarting1, flush_request("shelf-0", 1, true)},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .pending_flushes = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "persistShelves that is not JSON true counts as false",
     .windows = {"shelf-0"},
     .steps = {persist_shelves("true"), shelf_ready("shelf-0"), exit_request(0)},
     .events = {kStarting1, flush_request("shelf-0", 1, false)},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .pending_flushes = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "every shelf being closed: the final step runs without a request",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {forget("shelf-0"), forget("shelf-1"), exit_request(0)},
     .events = {kStarting1},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.closed_shelves = {"shelf-0", "shelf-1"},
                           .generation = 1,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "forgetting an asked shelf ends its wait",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {shelf_ready("shelf-0"), shelf_ready("shelf-1"), exit_request(0),
               flushed("shelf-0", 1), forget("shelf-1")},
     .events = {kStarting1, flush_request("shelf-0", 1, false), flush_request("shelf-1", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .closed_shelves = {"shelf-1"},
                           .generation = 1,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "settings window not ready: the phase waits, forgetting shelves does not help",
     .windows = {"settings", "shelf-0"},
     .steps = {exit_request(0), forget("shelf-0")},
     .events = {kStarting1},
     .exits = {"0 refused"},
     .expect = {.record = {.closed_shelves = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "settings window asked after its ready report, once",
     .windows = {"settings", "shelf-0"},
     .steps = {shelf_ready("shelf-0"), exit_request(0), ok("settings_ready"), advance(),
               ok("settings_ready")},
     .events = {kStarting1, "app:request-quit@* {\"generation\":1}"},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .generation = 1,
                           .settings_window_ready = true,
                           .settings_requested = true,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "settings confirm quit, then the shelves, then the exit",
     .windows = {"settings", "shelf-0"},
     .steps = {ok("settings_ready"), shelf_ready("shelf-0"), exit_request(0),
               ok("finish_settings", {{"action", "quit"}, {"generation", 1u}}),
               flushed("shelf-0", 1)},
     .events = {kStarting1, "app:request-quit@* {\"generation\":1}",
                flush_request("shelf-0", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .generation = 1,
                           .settings_window_ready = true,
                           .settings_finished = true,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "finish_settings close during a phase leaves the window and goes on",
     .windows = {"settings", "shelf-0"},
     .steps = {ok("settings_ready"), shelf_ready("shelf-0"), exit_request(0),
               ok("finish_settings")},
     .events = {kStarting1, "app:request-quit@* {\"generation\":1}",
                flush_request("shelf-0", 1, false)},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .pending_flushes = {"shelf-0"},
                           .generation = 1,
                           .settings_window_ready = true,
                           .settings_finished = true,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "a running transfer holds the quit until its release",
     .steps = {admit(), exit_request(0), advance(), release()},
     .events = {kStarting1},
     .stderr_lines = {kTransferLine},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.generation = 1, .phase_active = true}, .exit_approved = true}},
    {.name = "three guards: only the third release moves the phase",
     .steps = {admit(), admit(), admit(), exit_request(0), release(), release()},
     .events = {kStarting1},
     .stderr_lines = {kTransferLine},
     .exits = {"0 refused"},
     .expect = {.record = {.generation = 1, .phase_active = true, .action = LifecycleAction::quit},
                .active_transfers = 1}},
    {.name = "a second request joins: no second announcement, same generation",
     .windows = {"shelf-0"},
     .steps = {admit(), exit_request(0), exit_request(0)},
     .events = {kStarting1},
     .stderr_lines = {kTransferLine, kTransferLine},
     .exits = {"0 refused", "0 refused"},
     .expect = {.record = {.generation = 1, .phase_active = true, .action = LifecycleAction::quit},
                .active_transfers = 1}},
    {.name = "cancellation keeps the ready and closed sets; the next phase numbers on",
     .windows = {"shelf-0", "shelf-1", "shelf-2"},
     .steps = {shelf_ready("shelf-0"), shelf_ready("shelf-1"), forget("shelf-2"), exit_request(0),
               ok("cancel_lifecycle"), exit_request(0)},
     .events = {kStarting1, flush_request("shelf-0", 1, false), flush_request("shelf-1", 1, false),
                kCancelled1, "app:lifecycle-starting@* {\"generation\":2}",
                flush_request("shelf-0", 2, false), flush_request("shelf-1", 2, false)},
     .exits = {"0 refused", "0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0", "shelf-1"},
                           .closed_shelves = {"shelf-2"},
                           .pending_flushes = {"shelf-0", "shelf-1"},
                           .generation = 2,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "a failing send to one of three shelves: all asked, one cancellation",
     .windows = {"shelf-0", "shelf-1", "shelf-2"},
     .steps = {shelf_ready("shelf-0"), shelf_ready("shelf-1"), shelf_ready("shelf-2"),
               fail_emit("shelf-1", "the page is gone"), exit_request(0)},
     .events = {kStarting1, flush_request("shelf-0", 1, false), flush_request("shelf-2", 1, false),
                kCancelled1},
     .stderr_lines = {"Could not request state flush from shelf-1 before exit: the page is gone"},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0", "shelf-1", "shelf-2"}, .generation = 1}}},
    {.name = "the settings request cannot be sent: the phase is cancelled",
     .windows = {"settings"},
     .steps = {ok("settings_ready"), fail_emit("app:request-quit", "bridge closed"),
               exit_request(0)},
     .events = {kStarting1, kCancelled1},
     .stderr_lines = {"Could not request settings flush before exit: bridge closed"},
     .exits = {"0 refused"},
     .expect = {.record = {.generation = 1, .settings_window_ready = true}}},
    {.name = "the start announcement fails: no phase, a transfer is admitted, next is 2",
     .windows = {"shelf-0"},
     .steps = {[](LifecycleFixture& f) {
                   // Only the first emit of "app:lifecycle-starting" fails. The failed start still
                   // uses up generation 1 and broadcasts its cancellation, so the second exit
                   // request announces generation 2.
                   f.faults().fail_once(Fault::emit, "no listeners", "app:lifecycle-starting");
               },
               exit_request(0), admit(), release(), exit_request(0)},
     .events = {kCancelled1, "app:lifecycle-starting@* {\"generation\":2}"},
     .stderr_lines = {"Could not broadcast lifecycle start: no listeners"},
     .exits = {"0 refused", "0 refused"},
     .expect = {.record = {.generation = 2,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "a failed cancellation broadcast is only reported",
     .windows = {"shelf-0"},
     .steps = {exit_request(0), fail_emit("app:lifecycle-cancelled", "gone"),
               ok("cancel_lifecycle", {{"generation", 1u}})},
     .events = {kStarting1},
     .stderr_lines = {"Could not broadcast lifecycle cancellation: gone"},
     .exits = {"0 refused"},
     .expect = {.record = {.generation = 1}}},
    {.name = "answers of an older phase are accepted and change nothing",
     .windows = {"settings", "shelf-0"},
     .steps = {set_generation(6), ok("settings_ready"), shelf_ready("shelf-0"), exit_request(0),
               flushed("shelf-0", 6),
               ok("finish_settings", {{"action", "quit"}, {"generation", 6u}}),
               ok("finish_settings", {{"action", "install"}, {"generation", 6u}}),
               ok("cancel_lifecycle", {{"generation", 6u}})},
     .events = {"app:lifecycle-starting@* {\"generation\":7}",
                "app:request-quit@* {\"generation\":7}"},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .generation = 7,
                           .settings_window_ready = true,
                           .settings_requested = true,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "a late flush answer after the final step changes nothing",
     .windows = {"shelf-0"},
     .steps = {shelf_ready("shelf-0"), exit_request(0), flushed("shelf-0", 1),
               flushed("shelf-0", 1), advance()},
     .events = {kStarting1, flush_request("shelf-0", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0"}, .generation = 1, .phase_active = true},
                .exit_approved = true}},
    {.name = "a flush answer for a label not pending still advances",
     .windows = {"shelf-0"},
     .steps = {shelf_ready("shelf-0"), exit_request(0), flushed("shelf-9", 1)},
     .events = {kStarting1, flush_request("shelf-0", 1, false)},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .pending_flushes = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "the generation wraps to 1, never 0",
     .windows = {"shelf-0"},
     .steps = {set_generation(std::numeric_limits<uint64_t>::max()), exit_request(0)},
     .events = {kStarting1},
     .exits = {"0 refused"},
     .expect = {.record = {.generation = 1,
                           .phase_active = true,
                           .action = LifecycleAction::quit}}},
    {.name = "the largest generation is written in full",
     .windows = {"shelf-0"},
     .steps = {set_generation(std::numeric_limits<uint64_t>::max() - 1), shelf_ready("shelf-0"),
               exit_request(0)},
     .events = {"app:lifecycle-starting@* {\"generation\":18446744073709551615}",
                "app:request-shelf-flush@shelf-0 "
                "{\"generation\":18446744073709551615,\"persistShelves\":false}"},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .pending_flushes = {"shelf-0"},
                           .generation = std::numeric_limits<uint64_t>::max(),
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "the settings window confirms an install with no signal stored",
     .windows = {"settings"},
     .steps = {ok("settings_ready"), exit_request(0),
               ok("finish_settings", {{"action", "install"}, {"generation", 1u}})},
     .events = {kStarting1, "app:request-quit@* {\"generation\":1}"},
     .stderr_lines = {"Update installation signal is unavailable"},
     .exits = {"0 refused"},
     .expect = {.record = {.generation = 1, .settings_window_ready = true}}},
    {.name = "a shelf whose page ended while asked to flush: the quit goes on without it",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {shelf_ready("shelf-0"), shelf_ready("shelf-1"), exit_request(0),
               page_gone("shelf-1"), flushed("shelf-0", 1)},
     .events = {kStarting1, flush_request("shelf-0", 1, false), flush_request("shelf-1", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0", "shelf-1"},
                           .gone_pages = {"shelf-1"},
                           .generation = 1,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "a page gone before the phase is not asked and does not hold the quit",
     .windows = {"shelf-0"},
     .steps = {shelf_ready("shelf-0"), page_gone("shelf-0"), exit_request(0)},
     .events = {kStarting1},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .gone_pages = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "a shelf never ready whose page ended does not hold the quit",
     .windows = {"shelf-0", "shelf-1"},
     .steps = {shelf_ready("shelf-0"), exit_request(0), page_gone("shelf-1"),
               flushed("shelf-0", 1)},
     .events = {kStarting1, flush_request("shelf-0", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .gone_pages = {"shelf-1"},
                           .generation = 1,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "a reloaded page that reports ready is asked again",
     .windows = {"shelf-0"},
     .steps = {page_gone("shelf-0"), shelf_ready("shelf-0"), exit_request(0)},
     .events = {kStarting1, flush_request("shelf-0", 1, false)},
     .exits = {"0 refused"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .pending_flushes = {"shelf-0"},
                           .generation = 1,
                           .phase_active = true,
                           .shelf_flush_requested = true,
                           .action = LifecycleAction::quit}}},
    {.name = "the settings page ended while asked: the shelves are asked, then the exit",
     .windows = {"settings", "shelf-0"},
     .steps = {ok("settings_ready"), shelf_ready("shelf-0"), exit_request(0), page_gone("settings"),
               flushed("shelf-0", 1)},
     .events = {kStarting1, "app:request-quit@* {\"generation\":1}",
                flush_request("shelf-0", 1, false)},
     .exits = {"0 refused", "0 passed"},
     .expect = {.record = {.ready_shelves = {"shelf-0"},
                           .gone_pages = {"settings"},
                           .generation = 1,
                           .settings_window_ready = true,
                           .phase_active = true},
                .exit_approved = true}},
    {.name = "an exit after the approval passes even with transfers counted",
     .steps = {admit(), [](LifecycleFixture& f) { f.state().exit_approved.store(true); },
               exit_request(std::nullopt)},
     .exits = {"none passed"},
     .expect = {.active_transfers = 1, .exit_approved = true}},
};

// Each row runs on a fresh fixture, so every scenario starts with its own folder, platform, app
// and lifecycle state.
class LifecycleScenario : public LifecycleFixture,
                          public ::testing::WithParamInterface<Scenario> {};

// Runs the steps, then checks the four traces a row names: events, standard-error lines, exit
// requests and the final snapshot.
TEST_P(LifecycleScenario, LeavesTheExpectedTrace) {
    const Scenario& scenario = GetParam();
    // Windows come first, before any step can report readiness or raise an exit.
    open_windows(scenario.windows);
    // Collects the report lines written while the steps run, for the comparison with stderr_lines.
    CapturedReports captured;
    // Pumping after each step also runs what the step queued, such as the exit request a finished
    // phase raises, before the next step starts.
    for (const Action& step : scenario.steps) {
        step(*this);
        desktop().pump();
    }
    // Taken once all steps are done, so lines written by the final pump are included.
    std::vector<std::string> lines = captured.lines();
    // take_events drains the desktop's record, so every event sent during the scenario is
    // compared, in the order sent.
    EXPECT_EQ(take_events(), scenario.events);
    EXPECT_EQ(lines, scenario.stderr_lines);
    std::vector<std::string> exits;
    // One record per exit request, in the order raised, whether the handler refused it or let it
    // pass.
    for (const ExitRequestRecord& record : desktop().exit_requests()) {
        // Renders each record the way Scenario::exits spells it: the code or "none", then "
        // refused" or " passed".
        exits.push_back((record.code ? std::to_string(*record.code) : "none") +
                        (record.refused ? " refused" : " passed"));
    }
    // Refused and passed entries are compared in order, so an exit that passes too early or too
    // late fails here.
    EXPECT_EQ(exits, scenario.exits);
    // Compares the whole record plus the signal, transfer count and approval. The fixture's
    // PrintTo overloads make a mismatch print readably.
    EXPECT_EQ(snapshot(), scenario.expect);
}

// Test names come from the row names after sanitizing. Googletest requires them to be valid and
// unique, so two rows whose names sanitize alike would clash.
INSTANTIATE_TEST_SUITE_P(Phases, LifecycleScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

}  // namespace
}  // namespace vt

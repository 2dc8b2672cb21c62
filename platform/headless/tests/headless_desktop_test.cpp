/*
 * Drives the headless desktop directly from the test thread, with a fresh platform and App built
 * in a temporary folder for each test. Work queued from other threads runs only when the test
 * calls pump() or pump_until(), so each test decides when the main thread acts. Exit requests,
 * closes and cross-thread commands are queued the same way and answered during a pump. Faults set
 * on platform_.faults make chosen operations fail, keyed by the operation and optionally by a
 * window label, event, service or file name, and the tests check both the failures and the
 * recovery after them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/headless/headless_platform.h"
#include "tests/support/captured_reports.h"
#include "tests/support/headless_folders.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Allows only a local origin in a window whose label starts with "shelf-"; the unnamed second
// argument is ignored.
class ShelvesOnly : public PermissionCheck {
  public:
    bool allows(std::string_view label, std::string_view, bool local_origin) const override {
        return local_origin && label.starts_with("shelf-");
    }
};

// Destruction runs in reverse declaration order: the App goes before the platform whose services
// it holds, and the folder is removed last.
class HeadlessTest : public ::testing::Test {
  protected:
    HeadlessTest() {
        // The options place the platform's files under the temporary folder; the store test later
        // finds data/settings.json there.
        platform_ = make_headless_platform(testing::headless_options_in(folder_.path()));
        app_ = std::make_unique<App>(platform_.services, nullptr);
    }
    HeadlessDesktop& desktop() { return *platform_.desktop; }

    testing::TempDir folder_{"vt-headless"};
    HeadlessPlatform platform_;
    std::unique_ptr<App> app_;
};

WindowAttributes window_named(std::string label) {
    WindowAttributes attributes;
    attributes.label = std::move(label);
    return attributes;
}

// ---- the main-thread executor ------------------------------------------------------------

TEST_F(HeadlessTest, WorkFromAnotherThreadWaitsForThePumpAndRunsOnTheMainThread) {
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> returned = false;
    std::thread::id ran_on;
    bool saw_main = false;
    // run_on_main_thread called here blocks the worker until the test thread pumps and the work
    // has run.
    std::thread worker([&] {
        EXPECT_FALSE(desktop().is_main_thread());
        auto status = desktop().run_on_main_thread([&] {
            ran_on = std::this_thread::get_id();
            saw_main = desktop().is_main_thread();
        });
        EXPECT_TRUE(status.has_value());
        returned = true;
    });
    // Nothing runs until the main thread pumps: the worker stays blocked meanwhile.
    std::this_thread::sleep_for(20ms);
    // After 20 ms the worker still has not returned, because nothing has pumped yet.
    EXPECT_FALSE(returned);
    // Pumps until the worker reports it returned, giving up after 5 s; the result says whether the
    // predicate came true.
    EXPECT_TRUE(desktop().pump_until([&] { return returned.load(); }, 5s));
    worker.join();
    EXPECT_EQ(ran_on, main_id);
    EXPECT_TRUE(saw_main);

    // On the main thread the work runs at once; posted work waits for the pump.
    int order = 0;
    // Posting queues the 2; run_on_main_thread on the main thread runs the 1 at once, giving 1,
    // and the pump then runs the posted work: 1 * 10 + 2 = 12.
    ASSERT_TRUE(desktop().post_to_main_thread([&] { order = order * 10 + 2; }));
    ASSERT_TRUE(desktop().run_on_main_thread([&] { order = order * 10 + 1; }));
    EXPECT_EQ(order, 1);
    // pump() returns how many queued items it ran, here only the posted one.
    EXPECT_EQ(desktop().pump(), 1u);
    EXPECT_EQ(order, 12);
}

TEST_F(HeadlessTest, AWaiterIsReleasedWithAFailureWhenTheLoopEnds) {
    // Queued first, so the exit is handled before the worker's work in the same pump.
    desktop().request_exit(3);
    std::promise<Status> outcome;
    std::thread worker([&] { outcome.set_value(desktop().run_on_main_thread([] {})); });
    // Waits until the worker's work is queued behind the exit request, so one pump sees both.
    while (desktop().queued_work() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    desktop().pump();  // the exit passes (no handler refuses it) before the work runs
    EXPECT_EQ(desktop().exit_code(), 3);
    // The waiter gets a failing Status instead of staying blocked once the loop has ended.
    auto result = outcome.get_future().get();
    worker.join();
    EXPECT_FALSE(result.has_value());
    // After the loop ends, posting new work fails as well.
    EXPECT_FALSE(desktop().post_to_main_thread([] {}).has_value());
}

// A command from another thread still queued when the exit passes is never run; its waiter
// still gets an answer, not a broken promise that would end the waiting thread.
TEST_F(HeadlessTest, ACommandStillQueuedWhenTheLoopEndsIsAnsweredAsFailed) {
    LoopSetup setup;
    setup.initial_windows = {window_named("shelf-0")};
    setup.commands = [](App&, CommandCall& call) {
        call.responder.resolve(1);
        return true;
    };
    ASSERT_TRUE(desktop().start(*app_, std::move(setup)));
    // Requested before the command is queued, so the pump lets the exit pass before the command
    // could run.
    desktop().request_exit(0);
    std::future<CommandAnswer> answer;
    // From a non-main thread the command is only queued, and a future is returned at once.
    std::thread worker(
        [&] { answer = desktop().deliver_command("shelf-0", "echo", Json::object()); });
    worker.join();
    desktop().pump();
    ASSERT_EQ(desktop().exit_code(), 0);
    // Starts as a success so the check below shows that answer.get() replaced it.
    CommandAnswer got{true, Json()};
    EXPECT_NO_THROW(got = answer.get());
    EXPECT_EQ(got, (CommandAnswer{false, Json("the command ended without an answer")}));
}

// ---- run() and exit requests --------------------------------------------------------------

TEST_F(HeadlessTest, RunEndsWithTheCodeOfTheFirstExitRequestThatIsNotRefused) {
    std::vector<std::optional<int>> seen;
    bool window_existed_at_setup = false;
    LoopSetup setup;
    setup.initial_windows = {window_named("shelf-0")};
    // Windows are built before setup runs, which window_existed_at_setup records.
    setup.setup = [&](App& app) -> Status {
        window_existed_at_setup = app.windows().has_window("shelf-0");
        // From another thread, as the lifecycle coordinator does from a worker.
        std::thread([&app] {
            app.windows().request_exit(std::nullopt);
            app.windows().request_exit(7);
            app.windows().request_exit(9);
        }).join();
        return {};
    };
    // Trace: the request without a code is refused, 7 is accepted and ends the loop, and 9 arrives
    // after it, so it is recorded but never delivered.
    setup.on_run_event = [&](App&, RunEvent& event) {
        if (event.kind != RunEvent::Kind::exit_requested) {
            return;
        }
        seen.push_back(event.exit_code);
        if (seen.size() < 2) {
            event.refuse_exit();
        }
    };
    bool saved_at_exit = false;
    // Runs when the exit passes, before run() returns.
    desktop().on_exit([&] { saved_at_exit = true; });

    EXPECT_EQ(desktop().run(*app_, std::move(setup)), (LoopExit{7, false}));
    EXPECT_TRUE(window_existed_at_setup);
    EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, 7}));
    auto requests = desktop().exit_requests();
    // All three requests are recorded, including the one that came too late.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].refused);
    EXPECT_FALSE(requests[1].refused);
    EXPECT_FALSE(requests[2].delivered);  // the loop had ended
    EXPECT_TRUE(saved_at_exit);
}

TEST_F(HeadlessTest, ASetupFailureEndsRunWithStatusOneAndTheMessage) {
    LoopSetup setup;
    // A failing setup ends run() with code 1 and reports the message after "Failed to setup app:
    // ".
    setup.setup = [](App&) -> Status { return fail(ErrorKind::other, "no capture folder"); };
    // In place before run() so the failure report is captured.
    testing::CapturedReports reports;
    EXPECT_EQ(desktop().run(*app_, std::move(setup)), (LoopExit{1, false}));
    EXPECT_EQ(reports.text(), "Failed to setup app: no capture folder\n");
}

TEST_F(HeadlessTest, AConfiguredWindowThatCannotBeBuiltFailsRunTheSameWay) {
    // Makes building shelf-0 fail once, so the initial windows fail before setup is reached.
    platform_.faults->fail_once(Fault::create_window, "no display", "shelf-0");
    bool setup_ran = false;
    LoopSetup setup;
    setup.initial_windows = {window_named("shelf-0")};
    setup.setup = [&](App&) -> Status {
        setup_ran = true;
        return {};
    };
    testing::CapturedReports reports;
    EXPECT_EQ(desktop().run(*app_, std::move(setup)), (LoopExit{1, false}));
    EXPECT_EQ(reports.text(), "Failed to setup app: no display\n");
    EXPECT_FALSE(setup_ran);
}

TEST_F(HeadlessTest, ClosingIsARequestAWindowMayPreventAndTheLastCloseAsksToExit) {
    LoopSetup setup;
    setup.initial_windows = {window_named("shelf-0"), window_named("settings")};
    setup.on_run_event = [](App& app, RunEvent& event) {
        // As the application does: no code and no windows stays in the status bar.
        if (!event.exit_code && app.windows().window_labels().empty()) {
            event.refuse_exit();
        }
    };
    ASSERT_TRUE(desktop().start(*app_, std::move(setup)));
    // A second window with a label already in use is refused.
    EXPECT_FALSE(desktop().create_window(window_named("settings")).has_value());

    // With close prevented, close() counts a request but the window stays.
    desktop().set_prevents_close("settings", true);
    ASSERT_TRUE(desktop().close("settings"));
    EXPECT_TRUE(desktop().has_window("settings"));
    EXPECT_EQ(desktop().window("settings")->close_requests, 1u);
    // destroy() removes the window even though it prevents closing.
    ASSERT_TRUE(desktop().destroy("settings"));
    // Closing the last window queues an exit request with no code, delivered at the next pump.
    ASSERT_TRUE(desktop().close("shelf-0"));
    EXPECT_TRUE(desktop().window_labels().empty());
    // Closing a window that no longer exists fails.
    EXPECT_FALSE(desktop().close("shelf-0").has_value());

    // The pump delivers the queued request, which the handler refuses because no window is left.
    desktop().pump();
    auto requests = desktop().exit_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, std::nullopt);
    EXPECT_TRUE(requests[0].refused);
    EXPECT_FALSE(desktop().exit_passed());
}

// ---- geometry and monitors ----------------------------------------------------------------

TEST_F(HeadlessTest, GeometryFollowsTheMonitorScaleAndTheFrame) {
    // The work area (third and fourth pairs) is what the centring below uses; retina spans x 1920
    // to 4800 and y -200 to 1600.
    Monitor primary{"left", {0, 0}, {1920, 1080}, {0, 25}, {1920, 1055}, 1.0};
    Monitor retina{"right", {1920, -200}, {2880, 1800}, {1920, -150}, {2880, 1750}, 2.0};
    desktop().set_monitors({primary, retina});

    WindowAttributes shelf = window_named("shelf-1");
    shelf.width = 340;
    shelf.height = 260;
    shelf.decorations = false;
    // x 2000 falls on retina, so the physical position stays 2000,100 while the size doubles by
    // its scale: 340 * 2 = 680, 260 * 2 = 520.
    shelf.x = 2000;  // logical points of the primary monitor (scale 1)
    shelf.y = 100;
    ASSERT_TRUE(desktop().create_window(shelf));
    EXPECT_EQ(*desktop().outer_position("shelf-1"), (PhysicalPosition{2000, 100}));
    EXPECT_EQ(*desktop().inner_size("shelf-1"), (PhysicalSize{680, 520}));
    // Without decorations the outer size equals the inner size.
    EXPECT_EQ(*desktop().outer_size("shelf-1"), (PhysicalSize{680, 520}));
    EXPECT_EQ(*desktop().scale_factor("shelf-1"), 2.0);
    EXPECT_EQ(**desktop().current_monitor("shelf-1"), retina);

    WindowAttributes settings = window_named("settings");
    settings.width = 420;
    settings.height = 640;
    settings.decorations = true;
    // No position is given, so the window is centred in the primary monitor's work area.
    ASSERT_TRUE(desktop().create_window(settings));
    EXPECT_EQ(*desktop().inner_size("settings"), (PhysicalSize{420, 640}));
    EXPECT_EQ(
        *desktop().outer_size("settings"),
        (PhysicalSize{420 + HeadlessDesktop::frame_width, 640 + HeadlessDesktop::frame_height}));
    // Centred in the primary work area: (1920 - 422) / 2 and 25 + (1055 - 672) / 2,
    // rounded half away from zero.
    EXPECT_EQ(*desktop().outer_position("settings"), (PhysicalPosition{749, 25 + 192}));
    // The settings window, created last, is the focused one.
    EXPECT_EQ(desktop().focused_window(), "settings");

    // Moving to the primary monitor changes the scale the logical size uses.
    ASSERT_TRUE(desktop().set_outer_position("shelf-1", {100, 100}));
    ASSERT_TRUE(desktop().set_inner_size_logical("shelf-1", {300, 200}));
    EXPECT_EQ(*desktop().inner_size("shelf-1"), (PhysicalSize{300, 200}));
    // x -5 is left of every monitor, so the lookup succeeds but finds no monitor.
    ASSERT_TRUE(desktop().set_outer_position("shelf-1", {-5, 100}));
    EXPECT_EQ(*desktop().current_monitor("shelf-1"), std::nullopt);
    // An unknown label is an error, not an empty answer.
    EXPECT_FALSE(desktop().scale_factor("nope").has_value());

    struct PointCase {
        double x, y;
        std::optional<std::string> monitor;
    };
    // Bounds are half-open: x 1920 belongs to right, not left; y -200 is right's top edge and -201
    // is outside; 4800 = 1920 + 2880 is past right's edge.
    for (const auto& c : std::vector<PointCase>{{0, 0, "left"},
                                                {1919.5, 1079.9, "left"},
                                                {1920, 0, "right"},
                                                {1920, -200, "right"},
                                                {1920, -201, std::nullopt},
                                                {-0.5, 10, std::nullopt},
                                                {4800, 0, std::nullopt}}) {
        auto found = desktop().monitor_from_point(c.x, c.y);
        ASSERT_TRUE(found.has_value());
        // The outer value only says the lookup worked; the inner optional is the monitor found.
        EXPECT_EQ(found->has_value() ? std::optional((*found)->name) : std::nullopt, c.monitor)
            << c.x << "," << c.y;
    }
    EXPECT_EQ((*desktop().primary_monitor())->name, "left");
    desktop().set_cursor({12.5, 7});
    EXPECT_EQ(desktop().cursor_position()->x, 12.5);
}

// ---- fault injection ------------------------------------------------------------------------

TEST_F(HeadlessTest, FaultsFireOnceAlwaysOrAtTheKthCallForTheirTarget) {
    ASSERT_TRUE(desktop().create_window(window_named("shelf-1")));
    ASSERT_TRUE(desktop().create_window(window_named("shelf-2")));
    Faults& faults = *platform_.faults;

    // Calls outer_position n times, writing '.' for success and 'x' for failure.
    auto positions = [&](const std::string& label, int n) {
        std::string outcome;
        for (int i = 0; i < n; ++i) {
            outcome += desktop().outer_position(label).has_value() ? '.' : 'x';
        }
        return outcome;
    };
    // Targeted at shelf-1, so shelf-2 is untouched and shelf-1 fails only on its first call.
    faults.fail_once(Fault::outer_position, "gone", "shelf-1");
    EXPECT_EQ(positions("shelf-2", 2), "..");
    EXPECT_EQ(positions("shelf-1", 3), "x..");
    // No target: the third call from here, whichever window, fails, giving "..x.".
    faults.fail_at_call(Fault::outer_position, 3, "late");
    EXPECT_EQ(positions("shelf-2", 4), "..x.");
    // Fails every call for shelf-2 while shelf-1 still succeeds.
    faults.fail_always(Fault::outer_position, "never", "shelf-2");
    EXPECT_EQ(positions("shelf-2", 3), "xxx");
    EXPECT_EQ(positions("shelf-1", 1), ".");
    EXPECT_EQ(desktop().outer_position("shelf-2").error().text, "never");
    // Clearing removes the fault, so shelf-2 succeeds again.
    faults.clear(Fault::outer_position);
    EXPECT_EQ(positions("shelf-2", 1), ".");

    // A text alone fails with the kind a real failure of the operation has (a window
    // operation: the window is gone); a whole error keeps the kind the test gave.
    faults.fail_once(Fault::outer_position, "gone", "shelf-1");
    EXPECT_EQ(desktop().outer_position("shelf-1").error(),
              (Error{ErrorKind::not_found, "gone", 0}));
    faults.fail_once(Fault::outer_position, Error{ErrorKind::interrupted, "loop ended", 0});
    EXPECT_EQ(desktop().outer_position("shelf-1").error(),
              (Error{ErrorKind::interrupted, "loop ended", 0}));
    // A text-only store fault takes the other kind; status() reports the fault's result directly.
    faults.fail_once(Fault::store_save, "read-only");
    EXPECT_EQ(faults.status(Fault::store_save).error(), (Error{ErrorKind::other, "read-only", 0}));

    // An emit fault names the event or the receiving window.
    faults.fail_always(Fault::emit, "unreachable", "shelf-2");
    EXPECT_TRUE(desktop().emit_to("shelf-1", "app:request-shelf-flush", Json::object()));
    EXPECT_EQ(desktop().emit_to("shelf-2", "app:request-shelf-flush", Json::object()).error().text,
              "unreachable");
    faults.fail_once(Fault::emit, "no bus", "app:lifecycle-starting");
    EXPECT_FALSE(desktop().emit_all("app:lifecycle-starting", Json::object()).has_value());
    EXPECT_TRUE(desktop().emit_all("app:lifecycle-starting", Json::object()));
    // Four emits were tried, two failed; only the two that were sent were recorded.
    EXPECT_EQ(desktop().events().size(), 2u);  // only the sent ones are recorded

    // Each service's start consults its name, so the service at position k can fail.
    const std::vector<std::pair<const char*, std::function<bool()>>> services = {
        {service_name::single_instance,
         [&] { return app_->single_instance().start(*app_, {}).has_value(); }},
        {service_name::drag, [&] { return app_->drag().initialise(*app_).has_value(); }},
        {service_name::opener, [&] { return app_->opener().initialise(*app_).has_value(); }},
        {service_name::clipboard, [&] { return app_->clipboard().initialise(*app_).has_value(); }},
        {service_name::dialog, [&] { return app_->dialogs().initialise(*app_).has_value(); }},
        {service_name::store, [&] { return app_->stores().initialise(*app_).has_value(); }},
        {service_name::updater, [&] { return app_->updater().initialise(*app_).has_value(); }},
        {service_name::global_shortcut,
         [&] { return app_->shortcuts().initialise(*app_).has_value(); }},
        {service_name::autostart, [&] { return app_->login_item().initialise(*app_).has_value(); }},
    };
    // Each service fails on its first start with its name targeted and starts on the second.
    for (const auto& [name, start] : services) {
        faults.fail_once(Fault::initialise, "cannot start", name);
        EXPECT_FALSE(start()) << name;
        EXPECT_TRUE(start()) << name;
    }
    app_->single_instance().stop();

    // The store's own operations.
    faults.fail_once(Fault::store_open, "disk gone", "settings.json");
    EXPECT_EQ(app_->stores().open("settings.json").error().text, "disk gone");
    auto store = app_->stores().open("settings.json");
    ASSERT_TRUE(store.has_value());
    (*store)->set("radius", 6);
    faults.fail_once(Fault::store_save, "read-only", "settings.json");
    // The save fails once, and the next save writes the file under the folder's data directory.
    EXPECT_EQ((*store)->save().error().text, "read-only");
    EXPECT_TRUE((*store)->save());
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / "data/settings.json"));
}

// ---- page commands ----------------------------------------------------------------------------

TEST_F(HeadlessTest, DeliveredCommandsPassThePermissionCheckAndReachTheHandlers) {
    ShelvesOnly permissions;
    // Carries the responder out of the handler so another thread can answer later.
    std::promise<Responder> parked;
    LoopSetup setup;
    setup.initial_windows = {window_named("shelf-0"), window_named("other")};
    setup.permissions = &permissions;
    // Returning false means the handler did not take the command, which the cases show ends as
    // "command <name> not found".
    setup.commands = [&](App& app, CommandCall& call) {
        EXPECT_TRUE(app.windows().is_main_thread());
        if (call.name == "echo") {
            call.responder.resolve(Json{{"window", call.window}, {"args", call.args}});
            return true;
        }
        if (call.name == "fails") {
            call.responder.reject("it failed");
            return true;
        }
        if (call.name == "later") {
            parked.set_value(std::move(call.responder));  // answered from a worker
            return true;
        }
        return false;
    };
    ASSERT_TRUE(desktop().start(*app_, std::move(setup)));
    // Installed after start; it answers the plugin command that the App's handler does not take.
    desktop().set_platform_commands([](App&, CommandCall& call) {
        if (call.name == "plugin:store|get") {
            call.responder.resolve(42);
            return true;
        }
        return false;
    });

    struct Case {
        std::string window, name;
        bool local_origin;
        CommandAnswer expected;
    };
    const Json args = {{"x", 1}};
    // The expected answers show the permission check gating only the platform command: echo from
    // "other" passes, while plugin:store|get is refused from "other" and from a non-local origin.
    const std::vector<Case> cases = {
        {"shelf-0", "echo", true, {true, Json{{"window", "shelf-0"}, {"args", args}}}},
        {"other", "echo", true, {true, Json{{"window", "other"}, {"args", args}}}},
        {"shelf-0", "fails", true, {false, "it failed"}},
        {"shelf-0", "missing", true, {false, "command missing not found"}},
        {"shelf-0", "plugin:store|get", true, {true, 42}},
        {"shelf-0",
         "plugin:store|get",
         false,
         {false, command_not_allowed_message("plugin:store|get")}},
        {"other",
         "plugin:store|get",
         true,
         {false, command_not_allowed_message("plugin:store|get")}},
        {"shelf-0", "plugin:store|set", true, {false, "command plugin:store|set not found"}},
        {"ghost", "echo", true, {false, "no window labelled \"ghost\""}},
    };
    for (const auto& c : cases) {
        auto answer = desktop().deliver_command(c.window, c.name, args, c.local_origin);
        // Delivered on the main thread, each command is answered before deliver_command returns.
        ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << c.name;
        EXPECT_EQ(answer.get(), c.expected) << c.window << " " << c.name;
    }

    // From another thread the command is carried to the main thread, and an answer may
    // come later from any thread.
    std::future<CommandAnswer> later;
    std::thread sender([&] { later = desktop().deliver_command("shelf-0", "later", args); });
    sender.join();
    // Not answered yet: the command waits in the queue for the pump.
    EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
    // Runs the handler, which parks the responder without answering.
    desktop().pump();
    // Resolving from another thread completes the future returned earlier.
    std::thread answerer([&] { parked.get_future().get().resolve("done"); });
    answerer.join();
    EXPECT_EQ(later.get(), (CommandAnswer{true, "done"}));
}

TEST_F(HeadlessTest, EventsAreRecordedAndHandedToTheListenerInOrder) {
    std::vector<std::string> heard;
    // The listener is called during each emit, in emit order.
    desktop().set_event_listener([&](const EmittedEvent& event) {
        // emit_all has no window, shown here as "*".
        heard.push_back(event.event + "@" + event.window.value_or("*"));
    });
    ASSERT_TRUE(desktop().emit_all("shelf:clear", Json::object()));
    ASSERT_TRUE(desktop().emit_to("shelf-3", "shelf:add", Json{{"paths", {"/a"}}}));
    EXPECT_EQ(heard, (std::vector<std::string>{"shelf:clear@*", "shelf:add@shelf-3"}));
    // take_events returns the record and empties it, as events() then shows.
    auto events = desktop().take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, (Json{{"paths", {"/a"}}}));
    EXPECT_TRUE(desktop().events().empty());
}

}  // namespace
}  // namespace vt

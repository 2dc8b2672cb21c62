/*
 * Checks that every backend behaves alike, as one parameterised GoogleTest suite whose parameter
 * is a backend factory. SetUp asks the factory for a fresh backend and skips the test when it gets
 * null; tests then drive the backend through the WindowLayer, Bridge and PageHost it exposes.
 * Tests that need the event loop go through run_contract_loop, which runs the backend's loop on
 * the calling thread with one window and records each exit request and the final LoopExit.
 * Table-driven tests call the factory once per case, so each case starts from a loop that has not
 * run.
 */
#pragma once

// What every backend answers alike, as one suite over a backend factory. A backend's test
// program includes this header once and instantiates the suite with its factories:
//
//   INSTANTIATE_TEST_SUITE_P(Headless, BackendContract,
//                            ::testing::Values(BackendFactory{"headless", make_backend}),
//                            [](const auto& info) { return info.param.name; });

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/common/page_commands.h"
#include "platform/window_layer.h"

namespace vt::testing {

// One backend under the contract, and whatever keeps it alive.
struct ContractBackend {
    WindowLayer* windows = nullptr;
    Bridge* bridge = nullptr;
    PageHost* host = nullptr;
    EventLoop* loop = nullptr;
    // Type-erased owner of whatever the four pointers refer to; the pointers own nothing, so they
    // stay valid only as long as this holder lives.
    std::shared_ptr<void> keep;
};

// Makes a fresh backend whose loop has not run and that has no window, or null when this
// machine cannot run it (no display).
struct BackendFactory {
    std::string name;
    std::function<std::shared_ptr<ContractBackend>()> make;
};

class BackendContract : public ::testing::TestWithParam<BackendFactory> {
  protected:
    // GTEST_SKIP here skips the test body too, so every test body can dereference backend_ without
    // a null check.
    void SetUp() override {
        backend_ = GetParam().make();
        if (!backend_) {
            GTEST_SKIP() << GetParam().name << " cannot run here";
        }
    }
    std::shared_ptr<ContractBackend> backend_;
};

// A label no test creates (they only create shelf-0 and shelf-1), so any call naming it targets a
// window that is not open.
inline const std::string kNotOpen = "shelf-404";

// Nothing is created or run here: an event sent to an unknown label, directly or on behalf of
// another label, must still report success.
TEST_P(BackendContract, AnEventToAWindowThatIsNotOpenReachesNobodyWithoutFailing) {
    EXPECT_TRUE(backend_->bridge->emit_to(kNotOpen, "contract:probe", nullptr));
    EXPECT_TRUE(backend_->host->deliver_event("shelf-0", kNotOpen, "contract:probe", nullptr));
}

TEST_P(BackendContract, EveryCallNamingAWindowThatIsNotOpenFailsWithOneKindAndText) {
    WindowLayer& w = *backend_->windows;
    PageHost& host = *backend_->host;
    const std::string& label = kNotOpen;
    // A call that wrongly succeeds becomes an Error with kind other and text "succeeded", so it
    // fails the comparison below under that call's name instead of error() being called on a
    // success.
    auto error_of = [](const auto& result) {
        return result ? Error{ErrorKind::other, "succeeded", 0} : result.error();
    };
    // Every call runs while this vector is built, before any check, so the checks below see the
    // state all of them left behind.
    const std::vector<std::pair<const char*, Error>> calls = {
        {"show", error_of(w.show(label))},
        {"hide", error_of(w.hide(label))},
        {"close", error_of(w.close(label))},
        {"destroy", error_of(w.destroy(label))},
        {"set_focus", error_of(w.set_focus(label))},
        {"is_visible", error_of(w.is_visible(label))},
        {"outer_position", error_of(w.outer_position(label))},
        {"outer_size", error_of(w.outer_size(label))},
        {"inner_size", error_of(w.inner_size(label))},
        {"scale_factor", error_of(w.scale_factor(label))},
        {"set_outer_position", error_of(w.set_outer_position(label, {1, 2}))},
        {"set_inner_size", error_of(w.set_inner_size(label, {300, 200}))},
        {"set_inner_size_logical", error_of(w.set_inner_size_logical(label, {300, 200}))},
        {"set_always_on_top", error_of(w.set_always_on_top(label, true))},
        {"set_visible_on_all_workspaces", error_of(w.set_visible_on_all_workspaces(label, true))},
        {"set_backdrop", error_of(w.set_backdrop(label, 12))},
        {"current_monitor", error_of(w.current_monitor(label))},
        {"start_window_move", error_of(host.start_window_move(label))},
        {"intercept_close", error_of(host.intercept_close(label, true))},
    };
    // Checked after all the calls, so none of them, setters included, may have created the window
    // as a side effect.
    EXPECT_FALSE(w.has_window(label));
    for (const auto& [call, error] : calls) {
        EXPECT_EQ(error, no_such_window(label)) << call;
    }
}

WindowAttributes contract_window(const std::string& label) {
    WindowAttributes attributes;
    attributes.label = label;
    attributes.visible = false;
    attributes.focused = false;
    return attributes;
}

// The loop run on this thread with one window, "shelf-0": `at_ready` runs on the loop once
// it is ready, `refuse` decides on each exit request. What the run saw and how it ended.
struct ContractRun {
    LoopExit exit;
    // The exit_code of each exit_requested event in the order they came, nullopt for a request
    // without a code.
    std::vector<std::optional<int>> exit_requests;
};
inline ContractRun run_contract_loop(ContractBackend& backend, std::function<void()> at_ready,
                                     std::function<bool(std::optional<int>)> refuse = {}) {
    ContractRun run;
    App app(PlatformServices{}, nullptr);
    LoopSetup setup;
    setup.initial_windows = {contract_window("shelf-0")};
    // Captures run by reference, which works because loop->run below returns only once the loop
    // has ended.
    setup.on_run_event = [&](App&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ready) {
            at_ready();
        } else if (event.kind == RunEvent::Kind::exit_requested) {
            run.exit_requests.push_back(event.exit_code);
            // An empty refuse accepts every request; a refused request is still recorded, and
            // refuse_exit keeps the loop running.
            if (refuse && refuse(event.exit_code)) {
                event.refuse_exit();
            }
        }
    };
    run.exit = backend.loop->run(app, std::move(setup));
    return run;
}

TEST_P(BackendContract, RunSaysWithWhatCodeTheLoopEndedAndWhetherToStartAgain) {
    struct Case {
        const char* name;
        std::function<void(WindowLayer&)> at_ready;
        LoopExit exit;
        std::vector<std::optional<int>> exit_requests;
    };
    // The refuse function passed below turns down only code 3. So in the third case
    // request_exit(3) is recorded and refused, then request_exit(4) is recorded and accepted,
    // giving {3, 4} and LoopExit {4, false}. A request without a code must end with 0, and a
    // restart with {0, true} and no exit request.
    const std::vector<Case> cases = {
        {"exit with a code", [](WindowLayer& w) { w.request_exit(7); }, {7, false}, {7}},
        {"exit without a code",
         [](WindowLayer& w) { w.request_exit(std::nullopt); },
         {0, false},
         {std::nullopt}},
        {"refused exit, then another",
         [](WindowLayer& w) {
             w.request_exit(3);
             w.request_exit(4);
         },
         {4, false},
         {3, 4}},
        {"restart, not asked", [](WindowLayer& w) { w.request_restart(); }, {0, true}, {}},
        {"exit from another thread",
         [](WindowLayer& w) { std::thread([&w] { w.request_exit(5); }).join(); },
         {5, false},
         {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = GetParam().make();
        WindowLayer& w = *backend->windows;
        ContractRun run = run_contract_loop(
            *backend, [&] { c.at_ready(w); }, [](std::optional<int> code) { return code == 3; });
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.exit_requests, c.exit_requests);
    }
}

TEST_P(BackendContract, TheLastWindowGoneAsksToExitWithoutACode) {
    using Remove = Status (WindowLayer::*)(const std::string&);
    const std::vector<std::pair<const char*, Remove>> removals = {
        {"close", &WindowLayer::close}, {"destroy", &WindowLayer::destroy}};
    for (const auto& [name, remove] : removals) {
        SCOPED_TRACE(name);
        auto backend = GetParam().make();
        WindowLayer& w = *backend->windows;
        ContractRun run = run_contract_loop(
            *backend,
            [&] {
                // ASSERT_* inside this lambda returns from the lambda only, not from the test.
                ASSERT_TRUE(w.create_window(contract_window("shelf-1")));
                ASSERT_TRUE((w.*remove)("shelf-0"));
                ASSERT_TRUE((w.*remove)("shelf-1"));
            },
            // Refused, as the application does to stay in the status bar; then it quits.
            [&](std::optional<int> code) {
                // The codeless request is refused, and exit code 2 is requested from inside this
                // handler; the contract expects that as a second request, which is accepted, so
                // the run ends with {2, false}.
                if (!code) {
                    w.request_exit(2);
                }
                return !code;
            });
        EXPECT_EQ(run.exit, (LoopExit{2, false}));
        // One request when the last window went, none for the first.
        EXPECT_EQ(run.exit_requests, (std::vector<std::optional<int>>{std::nullopt, 2}));
    }
}

TEST_P(BackendContract, CloseAsksThePageWhileDestroyRemovesTheWindow) {
    WindowLayer& w = *backend_->windows;
    PageHost& host = *backend_->host;
    // Windows are created here without running the loop; the loop is never started in this test.
    ASSERT_TRUE(w.create_window(contract_window("shelf-0")));
    ASSERT_TRUE(w.create_window(contract_window("shelf-1")));

    ASSERT_TRUE(host.intercept_close("shelf-0", true));
    ASSERT_TRUE(w.close("shelf-0"));
    EXPECT_TRUE(w.has_window("shelf-0")) << "a close the page intercepts is the page's to finish";
    // destroy removes the window even though the page intercepts its close.
    ASSERT_TRUE(w.destroy("shelf-0"));
    EXPECT_FALSE(w.has_window("shelf-0"));

    ASSERT_TRUE(w.close("shelf-1"));
    EXPECT_FALSE(w.has_window("shelf-1")) << "a close nobody intercepts removes the window";
    EXPECT_TRUE(w.window_labels().empty());
}

TEST_P(BackendContract, AfterTheLoopEndedWorkIsRefusedAndRequestsDoNothing) {
    // The loop ends at once with code 0, so everything below runs after it has ended.
    ContractRun run = run_contract_loop(*backend_, [&] { backend_->windows->request_exit(0); });
    ASSERT_EQ(run.exit, (LoopExit{0, false}));
    WindowLayer& w = *backend_->windows;
    bool ran = false;
    auto work = [&ran] { ran = true; };
    // Both the queuing and the blocking call must fail with loop_ended rather than run or keep the
    // work.
    EXPECT_EQ(w.post_to_main_thread(work), fail(loop_ended()));
    EXPECT_EQ(w.run_on_main_thread(work), fail(loop_ended()));
    Status from_another_thread;
    // The same from a thread other than the one that ran the loop, joined before the check.
    std::thread([&] { from_another_thread = w.run_on_main_thread(work); }).join();
    EXPECT_EQ(from_another_thread, fail(loop_ended()));
    EXPECT_FALSE(ran);
    // The process is already ending: neither ends it here nor starts anything.
    w.request_exit(9);
    w.request_restart();
    EXPECT_EQ(run.exit_requests, (std::vector<std::optional<int>>{0}));
}

}  // namespace vt::testing

// Real threads racing the lifecycle: admissions against a starting phase, guards
// released on several threads at once, overlapping coordinator calls. Bounded, and
// meant to run under ThreadSanitizer too (the LifecycleStress tests).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lifecycle/acknowledgements.h"
#include "lifecycle/coordinator.h"
#include "lifecycle/tests/lifecycle_fixture.h"

namespace vt {
namespace {

using testing_support::LifecycleFixture;

constexpr int kAdmitters = 4;
constexpr int kCoordinatorCallers = 2;

class LifecycleStress : public LifecycleFixture, public ::testing::WithParamInterface<int> {};

TEST_P(LifecycleStress, OneFinalStepNoLateAdmissionNoLostWakeUp) {
    open_windows({"shelf-0", "shelf-1"});
    ASSERT_TRUE(command("shelf_ready", {{"label", "shelf-0"}}));
    ASSERT_TRUE(command("shelf_ready", {{"label", "shelf-1"}}));

    std::atomic<bool> phase_started{false};
    std::atomic<bool> stop_callers{false};
    std::atomic<bool> flush_sent{false};
    std::atomic<int> admissions{0};
    std::atomic<int> late_admissions{0};
    std::atomic<int> ran_past_transfers{0};
    desktop().set_event_listener([&](const EmittedEvent& event) {
        if (event.event == "app:request-shelf-flush") {
            flush_sent.store(true);
        }
    });
    // A running transfer must hold the phase at its first stage: while a guard is
    // alive no shelf is asked to flush and the exit is not approved.
    auto phase_moved_on = [&] { return flush_sent.load() || state().exit_approved.load(); };

    std::vector<std::thread> threads;
    for (int i = 0; i < kAdmitters; ++i) {
        // Two admitters hold their guard across the start of the phase, so that their
        // releases race; the others admit again and again while the phase starts.
        bool anchor = i < 2;
        threads.emplace_back([&, anchor] {
            for (;;) {
                bool started_before = phase_started.load();
                auto guard = admit_transfer(app());
                if (!guard) {
                    if (started_before || phase_started.load()) {
                        return;
                    }
                    continue;
                }
                admissions.fetch_add(1);
                if (started_before) {
                    late_admissions.fetch_add(1);
                }
                for (int spin = 0; spin < 50 || (anchor && !phase_started.load()); ++spin) {
                    if (phase_moved_on()) {
                        ran_past_transfers.fetch_add(1);
                        break;
                    }
                    std::this_thread::yield();
                }
                // Released here, on this thread, possibly alongside the others.
            }
        });
    }
    for (int i = 0; i < kCoordinatorCallers; ++i) {
        threads.emplace_back([&] {
            while (!stop_callers.load()) {
                advance_lifecycle(app());
                std::this_thread::yield();
            }
        });
    }

    while (admissions.load() < kAdmitters) {
        std::this_thread::yield();
    }
    desktop().request_exit(1);
    desktop().pump();
    phase_started.store(true);

    auto flush_requests = [&] {
        int count = 0;
        for (const auto& event : desktop().events()) {
            count += event.event == "app:request-shelf-flush";
        }
        return count;
    };
    ASSERT_TRUE(desktop().pump_until([&] { return flush_requests() >= 2; }))
        << "the last release did not move the phase on";
    for (const char* label : {"shelf-0", "shelf-1"}) {
        ASSERT_TRUE(command("finish_shelf_flush", {{"label", label}, {"generation", 1u}}));
    }
    ASSERT_TRUE(desktop().pump_until([&] { return desktop().exit_passed(); }));
    stop_callers.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    desktop().set_event_listener(nullptr);
    desktop().pump();

    EXPECT_EQ(late_admissions.load(), 0);
    EXPECT_EQ(ran_past_transfers.load(), 0);
    EXPECT_EQ(flush_requests(), 2);
    int final_steps = 0;
    for (const auto& record : desktop().exit_requests()) {
        final_steps += record.code == 0;
    }
    EXPECT_EQ(final_steps, 1);
    EXPECT_EQ(state().active_transfers.load(), 0u);
    EXPECT_EQ(desktop().exit_code(), std::optional<int>(0));
}

TEST_P(LifecycleStress, GuardsReleasedTogetherRunTheCoordinatorOnce) {
    // With no phase, the last release's coordinator run changes nothing; with a phase
    // waiting, exactly one release finds it and quits.
    std::vector<TransferGuard> guards;
    for (int i = 0; i < 8; ++i) {
        auto guard = admit_transfer(app());
        ASSERT_TRUE(guard.has_value());
        guards.push_back(std::move(*guard));
    }
    desktop().request_exit(0);
    desktop().pump();
    std::atomic<bool> go{false};
    std::vector<std::thread> releasers;
    for (auto& guard : guards) {
        releasers.emplace_back([&go, g = std::move(guard)]() mutable {
            while (!go.load()) {
                std::this_thread::yield();
            }
            release_transfer(std::move(g));
        });
    }
    go.store(true);
    for (auto& thread : releasers) {
        thread.join();
    }
    desktop().pump();
    EXPECT_TRUE(desktop().exit_passed());
    int final_steps = 0;
    for (const auto& record : desktop().exit_requests()) {
        final_steps += record.refused ? 0 : 1;
    }
    EXPECT_EQ(final_steps, 1);
}

// Each round is a fresh application: the races differ from round to round, the checks
// do not.
INSTANTIATE_TEST_SUITE_P(Rounds, LifecycleStress, ::testing::Range(0, 10));

}  // namespace
}  // namespace vt

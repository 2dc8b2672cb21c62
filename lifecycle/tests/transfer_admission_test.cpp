/*
 * Checks the counting behind transfer guards: moving a guard hands its unit over without changing
 * active_transfers, repeated release or a move-assignment gives back at most one unit per
 * admission, admission is refused once an exit is requested, and releasing or dropping the last
 * guard lets the pending exit pass after a pump.
 */
#include <gtest/gtest.h>

#include "lifecycle/tests/lifecycle_fixture.h"

namespace vt {
namespace {

using testing_support::LifecycleFixture;

TEST_F(LifecycleFixture, GuardIsReleasedExactlyOnce) {
    auto admitted = admit_transfer(app());
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(state().active_transfers.load(), 1u);
    // The move empties the source, so the count stays at one until the moved-to guard is released.
    TransferGuard moved = std::move(*admitted);
    EXPECT_FALSE(admitted->held());
    EXPECT_EQ(state().active_transfers.load(), 1u);
    moved.release();
    // The second call finds the guard already empty and returns, so the count does not fall below
    // zero.
    moved.release();
    EXPECT_EQ(state().active_transfers.load(), 0u);
}

TEST_F(LifecycleFixture, MoveAssignmentReleasesTheGuardItReplaces) {
    auto first = admit_transfer(app());
    auto second = admit_transfer(app());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(state().active_transfers.load(), 2u);
    *first = std::move(*second);
    EXPECT_EQ(state().active_transfers.load(), 1u);
}

TEST_F(LifecycleFixture, RefusedDuringAPhaseEvenOneWaitingOnlyForTransfers) {
    auto running = admit_transfer(app());
    ASSERT_TRUE(running.has_value());
    request_exit(0);
    // With the exit requested, admission is refused and the running guard's unit is untouched.
    auto refused = admit_transfer(app());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              "Vantorelk is preparing to quit, restart, or install an update");
    EXPECT_EQ(state().active_transfers.load(), 1u);
    EXPECT_FALSE(desktop().exit_passed());
    // Releasing the only guard takes the count to zero and runs the coordinator, which lets the
    // exit pass on the next pump.
    running->release();
    desktop().pump();
    EXPECT_TRUE(desktop().exit_passed());
    EXPECT_EQ(desktop().exit_code(), std::optional<int>(0));
}

TEST_F(LifecycleFixture, DroppedGuardLetsTheQuitGoOn) {
    {
        // Leaving the scope destroys the guard, and its destructor releases it just as release()
        // would.
        auto running = admit_transfer(app());
        ASSERT_TRUE(running.has_value());
        request_exit(0);
    }
    desktop().pump();
    EXPECT_TRUE(desktop().exit_passed());
}

}  // namespace
}  // namespace vt

// The update installer's side of a phase and the one-shot signal between it and the
// coordinator.
#include <gtest/gtest.h>

#include <thread>

#include "lifecycle/acknowledgements.h"
#include "lifecycle/install_phase.h"
#include "lifecycle/tests/lifecycle_fixture.h"

namespace vt {
namespace {

using testing::CapturedReports;
using testing_support::LifecycleFixture;
using Kind = UpdateInstallFailure::Kind;

// Event records as the fixture writes them: sent to every window for phase generation 1.
const std::string kStarting1 = "app:lifecycle-starting@* {\"generation\":1}";
const std::string kCancelled1 = "app:lifecycle-cancelled@* {\"generation\":1}";

TEST(UpdateSignal, DeliversOneMessage) {
    auto [sender, receiver] = make_update_signal();
    // poll() gives std::nullopt until a message or a dropped sender settles the signal.
    EXPECT_EQ(receiver.poll(), std::nullopt);
    EXPECT_TRUE(sender.send());
    // The signal carries one message only: a second send is refused.
    EXPECT_FALSE(sender.send());  // spent
    EXPECT_TRUE(receiver.wait());
}

TEST(UpdateSignal, DroppedSenderEndsTheWaitWithoutAMessage) {
    auto [sender, receiver] = make_update_signal();
    // The sender is destroyed on another thread without sending, which must end the wait with
    // false rather than block.
    std::thread dropper([s = std::move(sender)]() mutable { auto gone = std::move(s); });
    EXPECT_FALSE(receiver.wait());
    dropper.join();
}

TEST(UpdateSignal, SenderLearnsTheReceiverIsGone) {
    auto [sender, receiver] = make_update_signal();
    { auto gone = std::move(receiver); }
    // With the receiver gone, send reports that nobody will read the message.
    EXPECT_FALSE(sender.send());
}

TEST(UpdateSignal, WaitOnAnotherThreadEndsWithTheMessage) {
    auto [sender, receiver] = make_update_signal();
    bool received = false;
    // The waiter may start waiting before or after send; either way it receives the message.
    std::thread waiter([&] { received = receiver.wait(); });
    EXPECT_TRUE(sender.send());
    waiter.join();
    EXPECT_TRUE(received);
}

TEST_F(LifecycleFixture, UpdateWithNoWindowIsReleasedAtOnceAndRestarts) {
    auto phase = begin_update_phase(app());
    ASSERT_TRUE(phase.has_value()) << phase.error().text;
    EXPECT_EQ(phase->generation, 1u);
    // With no window to ask, the coordinator releases the phase during begin_update_phase, so poll
    // already reads true.
    EXPECT_EQ(phase->signal.poll(), std::optional<bool>(true));
    auto s = snapshot();
    EXPECT_TRUE(s.record.installing_update);
    EXPECT_TRUE(s.record.phase_active);
    // On release the action returns to none, installing_update stays set and the stored sender is
    // consumed.
    EXPECT_EQ(s.record.action, LifecycleAction::none);
    EXPECT_FALSE(s.has_update_signal);

    // Once released, a quit request is refused without a phase change.
    CapturedReports captured;
    request_exit(0);
    EXPECT_EQ(captured.lines(),
              std::vector<std::string>{"Vantorelk is already installing an update"});
    // The refused request changed nothing in the record, the snapshot included.
    EXPECT_EQ(snapshot(), s);

    int installs = 0;
    auto done = finish_update_phase(app(), std::move(*phase), [&]() -> Status {
        ++installs;
        return {};
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(state().exit_approved.load());
    EXPECT_TRUE(desktop().restart_requested());
    // Only the starting event is recorded, since there was no window to ask.
    EXPECT_EQ(take_events(), std::vector<std::string>{kStarting1});
}

TEST_F(LifecycleFixture, UpdateWaitsForShelvesAndAJoiningQuitKeepsItAnUpdate) {
    open_windows({"settings", "shelf-0"});
    ASSERT_TRUE(command("settings_ready"));
    ASSERT_TRUE(command("shelf_ready", {{"label", "shelf-0"}}));
    auto phase = begin_update_phase(app());
    ASSERT_TRUE(phase.has_value());
    // The quit joins the update phase, and the larger action keeps it an update installation.
    request_exit(0);  // joins
    EXPECT_EQ(snapshot().record.action, LifecycleAction::update_install);
    // Not released yet: the settings page and shelf-0 still have to answer.
    EXPECT_EQ(phase->signal.poll(), std::nullopt);

    ASSERT_TRUE(command("finish_settings", {{"action", "install"}, {"generation", 1u}}));
    ASSERT_TRUE(command("finish_shelf_flush", {{"label", "shelf-0"}, {"generation", 1u}}));
    // Released once both the settings page and the shelf flush have answered for generation 1.
    EXPECT_EQ(phase->signal.poll(), std::optional<bool>(true));
    // The settings page is asked for an update installation, and shelf-0 is sent a flush request
    // with persistShelves false.
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{
                  kStarting1, "app:request-update-install@* {\"generation\":1}",
                  "app:request-shelf-flush@shelf-0 {\"generation\":1,\"persistShelves\":false}"}));
}

TEST_F(LifecycleFixture, UpdateRefusedWhileAnotherPhaseIsPending) {
    open_windows({"shelf-0"});
    request_exit(0);
    // A quit phase is pending, so the update is refused and no signal is stored.
    auto phase = begin_update_phase(app());
    ASSERT_FALSE(phase.has_value());
    EXPECT_EQ(phase.error().kind, Kind::already_pending);
    EXPECT_EQ(phase.error().text,
              "another quit, restart, or update installation is already pending");
    EXPECT_EQ(snapshot().record.action, LifecycleAction::quit);
    EXPECT_FALSE(snapshot().has_update_signal);
}

TEST_F(LifecycleFixture, UpdateAnnouncementFailureCancelsTheNewPhase) {
    // The fault makes the starting broadcast fail once, so only the cancellation event is
    // recorded.
    faults().fail_once(Fault::emit, "no pages", "app:lifecycle-starting");
    auto phase = begin_update_phase(app());
    ASSERT_FALSE(phase.has_value());
    EXPECT_EQ(phase.error().kind, Kind::announcement_failed);
    EXPECT_EQ(phase.error().text, "could not prepare windows for update installation: no pages");
    EXPECT_EQ(take_events(), std::vector<std::string>{kCancelled1});
    EXPECT_FALSE(snapshot().record.phase_active);
    EXPECT_FALSE(snapshot().has_update_signal);
}

TEST_F(LifecycleFixture, UpdateCancelledWhileWaiting) {
    open_windows({"shelf-0"});
    auto phase = begin_update_phase(app());
    ASSERT_TRUE(phase.has_value());
    // Cancelling drops the stored sender, so the wait in finish_update_phase ends without a
    // message and the installer never runs.
    ASSERT_TRUE(command("cancel_lifecycle", {{"generation", 1u}}));
    int installs = 0;
    auto done = finish_update_phase(app(), std::move(*phase), [&]() -> Status {
        ++installs;
        return {};
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Kind::cancelled);
    EXPECT_EQ(done.error().text,
              "Update installation was cancelled before Vantorelk was ready to exit.");
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(take_events(), (std::vector<std::string>{kStarting1, kCancelled1}));
    // Usable again: the next attempt gets the next generation.
    auto next = begin_update_phase(app());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->generation, 2u);
}

TEST_F(LifecycleFixture, UpdateInstallationFailureCancelsThePhase) {
    auto phase = begin_update_phase(app());
    ASSERT_TRUE(phase.has_value());
    auto done = finish_update_phase(app(), std::move(*phase),
                                    []() -> Status { return fail(ErrorKind::other, "disk full"); });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Kind::installation_failed);
    EXPECT_EQ(done.error().text, "disk full");
    EXPECT_EQ(take_events(), (std::vector<std::string>{kStarting1, kCancelled1}));
    auto s = snapshot();
    EXPECT_FALSE(s.record.installing_update);
    EXPECT_FALSE(s.record.phase_active);
    EXPECT_FALSE(s.exit_approved);
    EXPECT_FALSE(desktop().restart_requested());
}

TEST_F(LifecycleFixture, InstallerGoneWhenReleasedCancelsThePhase) {
    open_windows({"shelf-0"});
    {
        auto phase = begin_update_phase(app());
        ASSERT_TRUE(phase.has_value());
    }  // the installer stops waiting
    CapturedReports captured;
    ASSERT_TRUE(command("shelf_ready", {{"label", "shelf-0"}}));
    // The last acknowledgement triggers the release; the send fails, which is reported and cancels
    // the phase.
    ASSERT_TRUE(command("finish_shelf_flush", {{"label", "shelf-0"}, {"generation", 1u}}));
    EXPECT_EQ(captured.lines(),
              std::vector<std::string>{"Update installation waiter is unavailable"});
    auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kCancelled1);
    EXPECT_FALSE(snapshot().record.phase_active);
    EXPECT_FALSE(snapshot().record.installing_update);
}

TEST_F(LifecycleFixture, UpdateWaitsForARunningTransfer) {
    // A transfer admitted before the phase holds back the release until it finishes.
    auto guard = admit_transfer(app());
    ASSERT_TRUE(guard.has_value());
    auto phase = begin_update_phase(app());
    ASSERT_TRUE(phase.has_value());
    EXPECT_EQ(phase->signal.poll(), std::nullopt);
    // While a phase is pending, new transfers are refused.
    EXPECT_FALSE(admit_transfer(app()).has_value());
    // Releasing the last transfer advances the coordinator, which then sends the signal.
    release_transfer(std::move(*guard));
    EXPECT_EQ(phase->signal.poll(), std::optional<bool>(true));
}

TEST_F(LifecycleFixture, AfterARestartingUpdateEveryTransferIsRefused) {
    // A successful installation sets exit_approved, after which every transfer is refused with the
    // text checked below.
    ASSERT_TRUE(install_update_in_lifecycle(app(), []() -> Status { return {}; }).has_value());
    auto refused = admit_transfer(app());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              "Vantorelk is preparing to quit, restart, or install an update");
}

}  // namespace
}  // namespace vt

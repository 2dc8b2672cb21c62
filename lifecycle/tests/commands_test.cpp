// The acknowledgement commands' own answers: argument order, texts, and the close path
// of finish_settings.
#include <gtest/gtest.h>

#include "lifecycle/acknowledgements.h"
#include "lifecycle/coordinator.h"
#include "lifecycle/phases.h"
#include "lifecycle/tests/lifecycle_fixture.h"
#include "tests/support/case_names.h"

namespace vt {
namespace {

using testing::CapturedReports;
using testing_support::LifecycleFixture;

struct CommandCase {
    const char* name;
    const char* command;
    const char* args;   // JSON text
    const char* error;  // none: answered null
};

// Lets gtest show a case by name, command and arguments in its failure messages.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name << ": " << c.command << " " << c.args;
}

// Windows "shelf-0" and "settings" exist; a quit phase of generation 1 is under way.
const CommandCase kCommandCases[] = {
    {"settings_is_no_shelf", "shelf_ready", R"({"label":"settings"})", "unknown shelf window"},
    {"shelf_without_number", "shelf_ready", R"({"label":"shelf"})", "unknown shelf window"},
    {"shelf_with_empty_number", "shelf_ready", R"({"label":"shelf-"})", "unknown shelf window"},
    {"shelf_not_open", "shelf_ready", R"({"label":"shelf-7"})", "unknown shelf window"},
    {"open_shelf", "shelf_ready", R"({"label":"shelf-0"})", nullptr},
    {"missing_label", "shelf_ready", R"({})",
     "invalid args `label` for command `shelf_ready`: command shelf_ready missing required key "
     "label"},
    {"flush_from_settings", "finish_shelf_flush", R"({"label":"settings","generation":1})",
     "invalid shelf label"},
    {"flush_from_unknown_shelf", "finish_shelf_flush", R"({"label":"shelf-42","generation":1})",
     nullptr},
    {"negative_generation", "finish_shelf_flush", R"({"label":"settings","generation":-1})",
     "invalid args `generation` for command `finish_shelf_flush`: invalid type: integer `-1`, "
     "expected u64"},
    {"fractional_generation", "finish_shelf_flush", R"({"label":"settings","generation":2.5})",
     "invalid args `generation` for command `finish_shelf_flush`: invalid type: floating point "
     "`2.5`, expected u64"},
    {"missing_generation", "finish_shelf_flush", R"({"label":"shelf-0"})",
     "invalid args `generation` for command `finish_shelf_flush`: command finish_shelf_flush "
     "missing required key generation"},
    {"restart_is_no_action", "finish_settings", R"({"action":"restart"})",
     "unknown lifecycle action: restart"},
    {"actions_are_lower_case", "finish_settings", R"({"action":"Quit","generation":1})",
     "unknown lifecycle action: Quit"},
    {"quit_without_generation", "finish_settings", R"({"action":"quit"})",
     "lifecycle generation is required"},
    {"install_with_null_generation", "finish_settings", R"({"action":"install","generation":null})",
     "lifecycle generation is required"},
    {"quit_with_generation", "finish_settings", R"({"action":"quit","generation":1})", nullptr},
    {"action_not_a_string", "finish_settings", R"({"action":7})",
     "invalid args `action` for command `finish_settings`: invalid type: integer `7`, expected a "
     "string"},
    {"no_action_closes", "finish_settings", R"({})", nullptr},
    {"generation_as_string", "cancel_lifecycle", R"({"generation":"3"})",
     "invalid args `generation` for command `cancel_lifecycle`: invalid type: string \"3\", "
     "expected u64"},
    {"fractional_cancel_generation", "cancel_lifecycle", R"({"generation":1.5})",
     "invalid args `generation` for command `cancel_lifecycle`: invalid type: floating point "
     "`1.5`, expected u64"},
    {"null_cancel_generation", "cancel_lifecycle", R"({"generation":null})", nullptr},
    {"settings_ready", "settings_ready", R"({})", nullptr},
};

class AcknowledgementCommand : public LifecycleFixture,
                               public ::testing::WithParamInterface<CommandCase> {};

// Each row runs against the same setup: two windows and a quit phase of generation 1, so rows that
// name generation 1 match the phase under way.
TEST_P(AcknowledgementCommand, AnswersItsText) {
    const CommandCase& c = GetParam();
    open_windows({"shelf-0", "settings"});
    // Exit code 0 counts as present, so with windows open this starts a quit phase rather than
    // staying in the menu bar.
    request_exit(0);
    auto answer = command(c.command, Json::parse(c.args));
    if (c.error) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().text, c.error);
    } else {
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        // A command that succeeds answers JSON null, not an empty object.
        EXPECT_EQ(*answer, Json(nullptr));
    }
}

// Row names go through sanitized so each one is a valid gtest parameter name.
INSTANTIATE_TEST_SUITE_P(Table, AcknowledgementCommand, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

TEST_F(LifecycleFixture, ShelfReadyBringsAForgottenShelfBack) {
    open_windows({"shelf-3", "shelf-4"});
    {
        // forgotten_shelves sits behind its own lock, apart from the lifecycle record.
        auto forgotten = state().forgotten_shelves.lock();
        (*forgotten)->insert("shelf-3");
    }
    // Closing first puts shelf-3 in closed_shelves, so shelf_ready must both move it back to ready
    // and clear it from forgotten_shelves.
    ASSERT_TRUE(close_shelf_in_lifecycle(app(), "shelf-3"));
    ASSERT_TRUE(command("shelf_ready", {{"label", "shelf-3"}}));
    EXPECT_FALSE((*state().forgotten_shelves.lock())->contains("shelf-3"));
    auto s = snapshot();
    EXPECT_TRUE(s.record.ready_shelves.contains("shelf-3"));
    EXPECT_FALSE(s.record.closed_shelves.contains("shelf-3"));
}

// With no phase and no settings window, finish_settings with no action only sets
// settings_finished, clears settings_requested and sends no event.
TEST_F(LifecycleFixture, FinishSettingsCloseWithNoPhaseAndNoWindowOnlySetsFlags) {
    with_lifecycle([](LifecycleState& s) { s.settings_requested = true; });
    ASSERT_TRUE(command("finish_settings"));
    auto s = snapshot();
    EXPECT_TRUE(s.record.settings_finished);
    EXPECT_FALSE(s.record.settings_requested);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(LifecycleFixture, FinishSettingsCloseWithNoPhaseClosesTheWindow) {
    open_windows({"settings"});
    ASSERT_TRUE(command("settings_ready"));
    ASSERT_TRUE(command("finish_settings", {{"action", "close"}}));
    // Close is the default action: the window is removed and settings_window_ready is cleared
    // along with it.
    EXPECT_FALSE(desktop().has_window("settings"));
    auto s = snapshot();
    EXPECT_FALSE(s.record.settings_window_ready);
    EXPECT_TRUE(s.record.settings_finished);
}

TEST_F(LifecycleFixture, FinishSettingsCloseThatFailsKeepsTheWindowForTheNextPhase) {
    open_windows({"settings"});
    ASSERT_TRUE(command("settings_ready"));
    // The fault fires once, on closing the settings window, and its text becomes the command's
    // answer unchanged.
    faults().fail_once(Fault::close, "window is busy", "settings");
    auto answer = command("finish_settings");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, "window is busy");
    EXPECT_TRUE(desktop().has_window("settings"));
    auto s = snapshot();
    // After a failed close the window still counts as ready and the settings flags are left unset,
    // so the next phase asks it again.
    EXPECT_TRUE(s.record.settings_window_ready);
    EXPECT_FALSE(s.record.settings_requested);
    EXPECT_FALSE(s.record.settings_finished);

    // Asked again when the next phase comes.
    request_exit(0);
    // Recorded events read "event@target payload", where * means every window; the new phase
    // starts at generation 1 and asks the settings page to quit.
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"app:lifecycle-starting@* {\"generation\":1}",
                                        "app:request-quit@* {\"generation\":1}"}));
}

TEST_F(LifecycleFixture, CancelWithNoPhaseSendsNothing) {
    // With a fresh record the generation is 0, so 0 passes the generation check; the answer is
    // still false because no action or installation is under way, and no cancellation event is
    // sent.
    EXPECT_EQ(cancel_lifecycle_phase(app(), std::nullopt), Result<bool>(false));
    EXPECT_EQ(cancel_lifecycle_phase(app(), 0), Result<bool>(false));
    EXPECT_TRUE(take_events().empty());
}

TEST_F(LifecycleFixture, SettingsFlagsStartOverOnlyWhileIdle) {
    with_lifecycle([](LifecycleState& s) {
        s.settings_window_ready = s.settings_requested = s.settings_finished = true;
    });
    // While idle, all three settings flags are cleared.
    reset_settings_window_flags(app());
    auto idle = snapshot();
    EXPECT_FALSE(idle.record.settings_window_ready || idle.record.settings_requested ||
                 idle.record.settings_finished);

    open_windows({"shelf-0"});
    request_exit(0);
    with_lifecycle([](LifecycleState& s) { s.settings_window_ready = true; });
    // During a phase the reset leaves the flags alone, so a settings page already counted as ready
    // stays counted.
    reset_settings_window_flags(app());
    EXPECT_TRUE(snapshot().record.settings_window_ready);
}

TEST_F(LifecycleFixture, BusyFromTheStartOfAPhaseUntilItsCancellation) {
    open_windows({"shelf-0"});
    EXPECT_FALSE(lifecycle_busy(app()));
    request_exit(0);
    EXPECT_TRUE(lifecycle_busy(app()));
    // cancel_lifecycle with no generation cancels whatever phase is under way, which clears
    // phase_active.
    ASSERT_TRUE(command("cancel_lifecycle"));
    EXPECT_FALSE(lifecycle_busy(app()));
}

TEST_F(LifecycleFixture, BusyAfterAQuitsFinalStep) {
    // With no window open, the phase reaches its final step at once and the exit passes, yet the
    // record still reads as busy.
    request_exit(0);
    EXPECT_TRUE(desktop().exit_passed());
    EXPECT_TRUE(lifecycle_busy(app()));
}

TEST(LifecyclePhases, BeginJoinsByMaximumAndKeepsTheGeneration) {
    LifecycleState state;
    state.generation = 4;
    state.ready_shelves = {"shelf-1"};
    state.settings_finished = true;
    // From idle: generation 4 becomes 5; settings_finished and ready_shelves are not reset by a
    // start.
    begin_lifecycle_phase(state, LifecycleAction::update_install);
    EXPECT_EQ(state.generation, 5u);
    // quit (1) joins update_install (3): the larger action stays and the generation remains 5.
    begin_lifecycle_phase(state, LifecycleAction::quit);
    EXPECT_EQ(state.action, LifecycleAction::update_install);
    EXPECT_EQ(state.generation, 5u);
    EXPECT_TRUE(state.settings_finished);
    EXPECT_EQ(state.ready_shelves, std::set<std::string>{"shelf-1"});

    LifecycleState quitting;
    begin_lifecycle_phase(quitting, LifecycleAction::quit);
    quitting.shelf_flush_requested = true;
    quitting.pending_flushes = {"shelf-0"};
    // The join keeps generation 1, the flush request and its pending shelf; only the action rises
    // to update_install.
    begin_lifecycle_phase(quitting, LifecycleAction::update_install);
    EXPECT_EQ(quitting.action, LifecycleAction::update_install);
    EXPECT_EQ(quitting.generation, 1u);
    EXPECT_EQ(quitting.pending_flushes, std::set<std::string>{"shelf-0"});
}

TEST(LifecyclePayloads, AreCompactWithMembersInOrder) {
    EXPECT_EQ(LifecyclePayload{42}.to_text(), R"({"generation":42})");
    // The largest u64 generation is written in full, with no rounding, as the second case shows.
    EXPECT_EQ((ShelfFlushRequest{18446744073709551615u, true}.to_text()),
              R"({"generation":18446744073709551615,"persistShelves":true})");
    EXPECT_EQ((ShelfFlushRequest{3, false}.to_json().dump()),
              R"({"generation":3,"persistShelves":false})");
}

// A holder that failed midway: every user reports it and changes nothing.
TEST_F(LifecycleFixture, UnusableLockGivesTheTextsEverywhere) {
    open_windows({"shelf-0", "settings"});
    {
        auto forgotten = state().forgotten_shelves.lock();
        (*forgotten)->insert("shelf-0");
    }
    // From here on every attempt to take the lifecycle lock fails.
    break_lifecycle_lock();

    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {
        {"shelf_ready", {{"label", "shelf-0"}}},
        {"finish_shelf_flush", {{"label", "shelf-0"}, {"generation", 1u}}},
        {"settings_ready", Json::object()},
        {"finish_settings", Json::object()},
        {"finish_settings", {{"action", "quit"}}},
        {"cancel_lifecycle", Json::object()},
    };
    for (const Case& c : cases) {
        // Each command answers with the same unavailable text, from plain commands and the
        // settings actions alike.
        auto answer = command(c.command, c.args);
        ASSERT_FALSE(answer.has_value()) << c.command;
        EXPECT_EQ(answer.error().text, "lifecycle state is unavailable") << c.command;
    }
    // shelf_ready's first step, on its own lock, stays done.
    EXPECT_FALSE((*state().forgotten_shelves.lock())->contains("shelf-0"));

    // A transfer is refused and the counter stays at zero, so nothing is left to release.
    auto admitted = admit_transfer(app());
    ASSERT_FALSE(admitted.has_value());
    EXPECT_EQ(admitted.error().text, "lifecycle state is unavailable");
    EXPECT_EQ(state().active_transfers.load(), 0u);
    // An unusable lock reads as busy.
    EXPECT_TRUE(lifecycle_busy(app()));
    EXPECT_EQ(close_shelf_in_lifecycle(app(), "shelf-0"),
              Status(fail(ErrorKind::other, "lifecycle state is unavailable")));
    reset_settings_window_flags(app());  // skipped, no failure

    CapturedReports captured;
    // The handler refuses the request, reports once and returns before reaching the coordinator;
    // the explicit advance_lifecycle call reports the second line.
    request_exit(0);
    advance_lifecycle(app());
    EXPECT_EQ(captured.lines(), (std::vector<std::string>{"Lifecycle state is unavailable",
                                                          "Lifecycle state is unavailable"}));
    EXPECT_TRUE(take_events().empty());
    ASSERT_EQ(desktop().exit_requests().size(), 1u);
    // The exit is refused before the lock is tried, so even with the lock broken the request does
    // not pass.
    EXPECT_TRUE(desktop().exit_requests()[0].refused);
}

}  // namespace
}  // namespace vt

/*
 * Tests for the settings window. Opening it builds one window with fixed attributes, centred,
 * shown and focused, and clears three lifecycle flags. A second open reuses and reshows the same
 * window without touching those flags. An active phase, an unusable lifecycle lock or a failed
 * build each leave no window behind. The always-on-top command changes shelf windows only and
 * drops a per-window failure.
 */
#include "shelves/settings_window.h"

#include <gtest/gtest.h>

#include "shelves/shelf_commands.h"
#include "shelves/tests/shelves_fixture.h"
#include "shelves/window_appearance.h"

namespace vt::testing {
namespace {

using SettingsWindow = ShelvesTest;

// Sets all three settings flags to one value. The lifecycle lock is held only for this function's
// scope, so the call under test can take it afterwards.
void set_flags(AppState& state, bool value) {
    auto lifecycle = state.lifecycle.lock();
    (*lifecycle)->settings_window_ready = value;
    (*lifecycle)->settings_requested = value;
    (*lifecycle)->settings_finished = value;
}

// True only when all three flags are still set, so clearing any one of them makes it false.
bool flags_set(AppState& state) {
    auto lifecycle = state.lifecycle.lock();
    return (*lifecycle)->settings_window_ready && (*lifecycle)->settings_requested &&
           (*lifecycle)->settings_finished;
}

TEST_F(SettingsWindow, BuiltCentredFocusedAndWithoutABackdrop) {
    set_flags(state(), true);
    open_settings_window(app());
    auto window = desktop().window("settings");
    ASSERT_TRUE(window);
    const WindowAttributes& built = window->attributes;
    EXPECT_EQ(built.title, "Vantorelk Settings");
    EXPECT_EQ(built.url, "index.html");
    EXPECT_EQ(built.width, 420);
    EXPECT_EQ(built.height, 640);
    EXPECT_FALSE(built.resizable);
    EXPECT_TRUE(built.centered);
    EXPECT_FALSE(built.decorations);
    EXPECT_TRUE(built.transparent);
    EXPECT_FALSE(built.always_on_top);
    EXPECT_FALSE(built.visible_on_all_workspaces);
    EXPECT_FALSE(built.min_width.has_value());
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_TRUE(window->backdrop_radii.empty());
    // Centred in the 1920x1080 work area.
    EXPECT_EQ(window->outer_position, (PhysicalPosition{750, 220}));
    // The flags were all set before the open, so a fresh build is expected to clear them.
    EXPECT_FALSE(flags_set(state()));
}

TEST_F(SettingsWindow, ASecondOpenShowsTheSameWindowAndKeepsItsFlags) {
    open_settings_window(app());
    // The window is hidden before the flags are set, so its visibility at the end shows that the
    // second open showed it again.
    ASSERT_TRUE(desktop().hide("settings"));
    set_flags(state(), true);
    EXPECT_EQ(open_settings_command(app(), Json::object()), Json(nullptr));
    EXPECT_EQ(desktop().window_labels(), std::vector<std::string>{"settings"});
    EXPECT_TRUE(desktop().window("settings")->visible);
    EXPECT_EQ(desktop().focused_window(), "settings");
    // The flags set after the first build survive, so reusing the window does not reset them.
    EXPECT_TRUE(flags_set(state()));
}

TEST_F(SettingsWindow, NothingOpensDuringAPhase) {
    start_phase();
    // The command still answers JSON null when it opens nothing.
    EXPECT_EQ(open_settings_command(app(), Json::object()), Json(nullptr));
    EXPECT_FALSE(desktop().has_window("settings"));
}

TEST_F(SettingsWindow, AnUnusableLifecycleLockOpensNothing) {
    make_unusable(state().lifecycle);
    open_settings_window(app());
    EXPECT_FALSE(desktop().has_window("settings"));
}

TEST_F(SettingsWindow, ABuildErrorIsDropped) {
    // Only the next build of the "settings" window fails, and the open reports nothing to its
    // caller.
    faults().fail_once(Fault::create_window, "no display", "settings");
    open_settings_window(app());
    EXPECT_FALSE(desktop().has_window("settings"));
}

TEST_F(SettingsWindow, AlwaysOnTopReachesShelvesOnly) {
    add_window("shelf-1", {0, 0}, {10, 10});
    add_window("shelf-2", {0, 0}, {10, 10});
    add_window("settings", {0, 0}, {10, 10});
    ASSERT_TRUE(desktop().set_always_on_top("settings", true));
    // The first always-on-top change for shelf-1 is refused. The command drops that failure and
    // still answers null for the other windows.
    faults().fail_once(Fault::set_always_on_top, "refused", "shelf-1");
    ASSERT_TRUE(desktop().set_always_on_top("shelf-2", true));
    EXPECT_EQ(apply_always_on_top_command(app(), {{"value", false}}), Json(nullptr));
    EXPECT_FALSE(desktop().window("shelf-2")->always_on_top);
    EXPECT_TRUE(desktop().window("settings")->always_on_top);
    // The one-time fault was used up by the false pass, so shelf-1 now takes the change.
    EXPECT_EQ(apply_always_on_top_command(app(), {{"value", true}}), Json(nullptr));
    EXPECT_TRUE(desktop().window("shelf-1")->always_on_top);
    // A non-boolean "value" is rejected with an error answer.
    EXPECT_FALSE(apply_always_on_top_command(app(), {{"value", "yes"}}));
}

}  // namespace
}  // namespace vt::testing

/*
 * Tests replace_global_shortcut, set_hotkey_command and store_hotkey_setting against a fake
 * shortcut service that records every register and unregister call. The Hotkey fixture reads
 * current_hotkey under its lock, the saved "hotkey" setting and the currently registered
 * shortcuts. start_with installs a starting accelerator and clears the recorded calls, so each
 * test sees only its own changes. The expected order is to register the new shortcut first and
 * unregister the old one second, undoing each step on failure. set_hotkey_command also writes and
 * saves the settings store, and puts the previous shortcut back if that fails.
 */
#include "shelves/hotkey.h"

#include <gtest/gtest.h>

#include "shelves/shelf_commands.h"
#include "shelves/tests/shelves_fixture.h"

namespace vt::testing {
namespace {

using Strings = std::vector<std::string>;

class Hotkey : public ShelvesTest {
  protected:
    // Reads the current accelerator text under its lock. nullopt means no shortcut is installed.
    std::optional<std::string> current() { return **state().current_hotkey.lock(); }
    std::optional<Json> stored() { return store(kSettingsStore).get("hotkey"); }
    Strings registered() { return platform_.shortcuts->registered(); }
    // An ASSERT inside a helper only returns from the helper, so a failed start still lets the
    // calling test continue.
    void start_with(const std::string& accelerator) {
        ASSERT_TRUE(replace_global_shortcut(app(), accelerator));
        shortcuts().calls.clear();
    }
};

TEST_F(Hotkey, TheNewShortcutIsRegisteredBeforeTheOldIsReleased) {
    start_with("CmdOrCtrl+Shift+D");
    ASSERT_TRUE(replace_global_shortcut(app(), "Super+Alt+K"));
    // The recorded calls hold the resolved accelerator, so the starting "CmdOrCtrl+Shift+D" is
    // unregistered as "Ctrl+Shift+D".
    EXPECT_EQ(shortcuts().changes(), (Strings{"register Super+Alt+K", "unregister Ctrl+Shift+D"}));
    EXPECT_EQ(registered(), Strings{"Super+Alt+K"});
    EXPECT_EQ(current(), "Super+Alt+K");
}

TEST_F(Hotkey, TheSameTextDoesNothing) {
    start_with("Ctrl+Shift+D");
    ASSERT_TRUE(replace_global_shortcut(app(), "Ctrl+Shift+D"));
    EXPECT_TRUE(shortcuts().calls.empty());
}

TEST_F(Hotkey, FailuresAtEachStep) {
    start_with("Ctrl+Shift+D");
    // A text that does not parse: the parser's message, nothing registered.
    auto unparsed = replace_global_shortcut(app(), "Shift+Ctrl");
    ASSERT_FALSE(unparsed);
    EXPECT_FALSE(unparsed.error().text.empty());
    EXPECT_TRUE(shortcuts().changes().empty());

    // The combination is taken: the service's message; the old one stays.
    platform_.shortcuts->mark_taken(*parse_accelerator("Alt+K"));
    auto taken = replace_global_shortcut(app(), "Alt+K");
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().text.find("taken"), std::string::npos);
    // The refused attempt is still recorded as a register call. No unregister follows, so the old
    // shortcut is untouched.
    EXPECT_EQ(shortcuts().changes(), Strings{"register Alt+K"});
    EXPECT_EQ(registered(), Strings{"Ctrl+Shift+D"});
    EXPECT_EQ(current(), "Ctrl+Shift+D");

    // The old one cannot be released: the new one is removed again.
    shortcuts().calls.clear();
    // Unregistering the old shortcut fails once, so the rollback must remove the newly registered
    // "Alt+J" to leave only the old one.
    faults().fail_once(Fault::shortcut_unregister, "grab lost", "Ctrl+Shift+D");
    EXPECT_EQ(replace_global_shortcut(app(), "Alt+J").error().text,
              "could not replace the existing shortcut: grab lost");
    EXPECT_EQ(shortcuts().changes(),
              (Strings{"register Alt+J", "unregister Ctrl+Shift+D", "unregister Alt+J"}));
    EXPECT_EQ(registered(), Strings{"Ctrl+Shift+D"});
    EXPECT_EQ(current(), "Ctrl+Shift+D");
}

TEST_F(Hotkey, AnUnusableLockIsReported) {
    // With the current_hotkey lock unusable, both entry points fail with the same text before
    // calling the shortcut service.
    make_unusable(state().current_hotkey);
    EXPECT_EQ(replace_global_shortcut(app(), "Alt+K").error().text, "hotkey state is unavailable");
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Alt+K"}}).error().text,
              "hotkey state is unavailable");
    EXPECT_TRUE(shortcuts().calls.empty());
}

TEST_F(Hotkey, TwoTextsForOneCombinationAreTwoRegistrations) {
    start_with("CmdOrCtrl+Shift+D");
    // The check compares texts, not combinations, so a different text for the same keys goes
    // through a full register and unregister of that combination.
    ASSERT_TRUE(replace_global_shortcut(app(), "Ctrl+Shift+D"));
    EXPECT_EQ(shortcuts().changes(), (Strings{"register Ctrl+Shift+D", "unregister Ctrl+Shift+D"}));
    EXPECT_EQ(registered(), Strings{"Ctrl+Shift+D"});
    EXPECT_EQ(current(), "Ctrl+Shift+D");
}

TEST_F(Hotkey, SetHotkeyStoresAndSaves) {
    start_with("CmdOrCtrl+Shift+D");
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Super+Space"}}), Json(nullptr));
    EXPECT_EQ(stored(), Json("Super+Space"));
    // Exactly one save of the settings store per successful command.
    EXPECT_EQ(faults().calls(Fault::store_save, kSettingsStore), 1u);
    EXPECT_EQ(registered(), Strings{"Super+Space"});
}

TEST_F(Hotkey, SetHotkeyWithTheCurrentTextOnlyWritesTheSetting) {
    start_with("Ctrl+Shift+D");
    // The saved setting is made to differ from the current shortcut. The same accelerator then
    // makes no shortcut calls but still rewrites and saves the setting.
    set_setting("hotkey", "something else");
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Ctrl+Shift+D"}}), Json(nullptr));
    EXPECT_TRUE(shortcuts().calls.empty());
    EXPECT_EQ(stored(), Json("Ctrl+Shift+D"));
    EXPECT_EQ(faults().calls(Fault::store_save, kSettingsStore), 1u);
}

TEST_F(Hotkey, SetHotkeyWithoutAnyShortcutRegistersOnly) {
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Alt+F12"}}), Json(nullptr));
    // With no previous shortcut there is nothing to unregister.
    EXPECT_EQ(shortcuts().changes(), Strings{"register Alt+F12"});
    EXPECT_EQ(current(), "Alt+F12");
}

TEST_F(Hotkey, AFailedSaveWithAPreviousShortcutPutsItBack) {
    start_with("Ctrl+Shift+D");
    set_setting("hotkey", "Ctrl+Shift+D");
    faults().fail_once(Fault::store_save, "disk full", kSettingsStore);
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Alt+K"}}).error().text, "disk full");
    // After the save fails, the old shortcut is registered again before the new one is removed, so
    // at no point is no shortcut registered. The stored value stays as it was.
    EXPECT_EQ(shortcuts().changes(), (Strings{"register Alt+K", "unregister Ctrl+Shift+D",
                                              "register Ctrl+Shift+D", "unregister Alt+K"}));
    EXPECT_EQ(registered(), Strings{"Ctrl+Shift+D"});
    EXPECT_EQ(current(), "Ctrl+Shift+D");
    EXPECT_EQ(stored(), Json("Ctrl+Shift+D"));
}

TEST_F(Hotkey, AFailedOpenWithoutAPreviousShortcutLeavesNone) {
    faults().fail_once(Fault::store_open, "no data folder", kSettingsStore);
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Alt+K"}}).error().text, "no data folder");
    // With no previous shortcut, rolling back the failed open simply unregisters the new one,
    // leaving none and clearing current_hotkey.
    EXPECT_EQ(shortcuts().changes(), (Strings{"register Alt+K", "unregister Alt+K"}));
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(current(), std::nullopt);
}

TEST_F(Hotkey, AFailureBeforeTheStoreIsAnsweredUnchanged) {
    start_with("Ctrl+Shift+D");
    faults().fail_once(Fault::shortcut_register, "refused by the server", "Alt+K");
    EXPECT_EQ(set_hotkey_command(app(), {{"accelerator", "Alt+K"}}).error().text,
              "refused by the server");
    // A failed registration returns before the settings store is opened.
    EXPECT_EQ(faults().calls(Fault::store_open, kSettingsStore), 0u);
    // A non-string accelerator is rejected.
    EXPECT_FALSE(set_hotkey_command(app(), {{"accelerator", 5}}));
}

TEST_F(Hotkey, APressShowsTheNewestShelfOnceAndAReleaseNothing) {
    start_with("Ctrl+Shift+D");
    add_window("shelf-4", {0, 0}, {340, 260}, false);
    auto shortcut = *parse_accelerator("Ctrl+Shift+D");
    ASSERT_TRUE(platform_.shortcuts->send(shortcut, ShortcutState::pressed));
    EXPECT_TRUE(desktop().window("shelf-4")->visible);
    // The window is hidden before the release, so a release that re-showed it would be caught.
    ASSERT_TRUE(desktop().hide("shelf-4"));
    ASSERT_TRUE(platform_.shortcuts->send(shortcut, ShortcutState::released));
    EXPECT_FALSE(desktop().window("shelf-4")->visible);
    // The press reused the existing shelf and created no new window.
    EXPECT_EQ(desktop().window_labels(), Strings{"shelf-4"});
}

TEST_F(Hotkey, APressDuringAPhaseDoesNothing) {
    start_with("Ctrl+Shift+D");
    start_phase();
    ASSERT_TRUE(platform_.shortcuts->press("Ctrl+Shift+D"));
    EXPECT_TRUE(desktop().window_labels().empty());
    // The index stays at 1, so the press during a phase did not reserve a new shelf.
    EXPECT_EQ(state().next_shelf_index.load(), 1u);
}

TEST_F(Hotkey, StoreHotkeySettingDoesNotSave) {
    // Writes the value into the store without saving it; the save counter stays at zero.
    store_hotkey_setting(store(kSettingsStore), Json("Alt+K"));
    EXPECT_EQ(stored(), Json("Alt+K"));
    EXPECT_EQ(faults().calls(Fault::store_save, kSettingsStore), 0u);
}

}  // namespace
}  // namespace vt::testing

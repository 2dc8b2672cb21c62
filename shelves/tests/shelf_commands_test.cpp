// The commands whose bodies live in the router: stash_text's file names, modes and
// refusals; forgetting one shelf or all of them; all-workspaces on shelves only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/settings.h"
#include "core/windows.h"
#include "platform/common/os_error.h"
#include "shelves/settings_window.h"
#include "shelves/shelf_commands.h"
#include "shelves/shelf_windows.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/locks.h"
#include "tests/support/test_app.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TestApp;
using testing::TestAppOptions;

// Fixed clock reading in milliseconds. It appears in every stashed file name as
// "<stem>-<kNow>.<ext>".
constexpr uint64_t kNow = 1700000000123;

Json read_json(const fs::path& path) {
    return Json::parse(read_file(path));
}

using testing::make_unusable;

// Headless options with a frozen clock, so stash file names can be predicted exactly.
TestAppOptions at_fixed_time() {
    TestAppOptions options;
    options.headless.clock_millis = kNow;
    return options;
}

// Fixture that starts a TestApp with the fixed clock. It sends each command as if from the
// "shelf-0" window and gets back a pair of a success flag and a JSON answer. SetUp fails the test
// if the app does not start.
class InlineCommands : public ::testing::Test {
  protected:
    InlineCommands() : test_(at_fixed_time()) {}
    void SetUp() override { ASSERT_TRUE(test_.start(false)); }

    CommandAnswer call(const std::string& command, Json args = Json::object()) {
        return test_.call("shelf-0", command, std::move(args));
    }
    // Folder that stash_text writes into, under the test's temp directory. The tests check whether
    // it exists to see when the command creates it.
    fs::path capture_folder() const { return test_.temp() / "vantorelk"; }
    AppState& state() { return *test_.state(); }

    TestApp test_;
};

// ---- stash_text ------------------------------------------------------------------------

struct StemCase {
    // Case title, used only for the test name and printing.
    const char* title;
    // Name passed to stash_text.
    std::string name;
    // File stem expected before the "-<kNow>.txt" suffix.
    std::string stem;
};

// Concatenates `piece` `times` times. Zero or a negative count gives an empty string.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// gtest prints a parameter through this, so failure output shows the title and not raw bytes such
// as NUL or control characters.
void PrintTo(const StemCase& c, std::ostream* out) {
    *out << c.title;
}

class StashStem : public InlineCommands, public ::testing::WithParamInterface<StemCase> {};

TEST_P(StashStem, NamesTheFileFromTheGivenName) {
    const StemCase& c = GetParam();
    auto answer = call("stash_text", {{"text", "body"}, {"name", c.name}, {"ext", "txt"}});
    ASSERT_TRUE(answer.first) << answer.second;
    // For example the "Latin" case expects "<capture folder>/notes-1700000000123.txt", and the
    // answer is that full path as a JSON string.
    const fs::path expected = capture_folder() / (c.stem + "-" + std::to_string(kNow) + ".txt");
    EXPECT_EQ(answer.second, Json(expected.string()));
    EXPECT_EQ(read_file(expected), "body");
}

// The table fixes the stem rules. Letters and digits of any script, space, '-', '_' and '.' are
// kept. Every other character, including control characters, NUL and emoji, becomes one '_' per
// scalar value: "50% off 😀 $" gives "50_ off _ _". Stems are cut to 40 scalar values, so 50 "é"
// keep 40 even though each is two bytes. An empty or all-space name becomes "snippet", but a lone
// tab becomes "_" and does not count as blank.
INSTANTIATE_TEST_SUITE_P(
    Table, StashStem,
    ::testing::Values(StemCase{"Latin", "notes", "notes"},
                      StemCase{"SeveralScripts", "日本語 Ελληνικά Кириллица עברית",
                               "日本語 Ελληνικά Кириллица עברית"},
                      StemCase{"DigitsOfAnyKind", "v2 ① ٣ Ⅻ", "v2 ① ٣ Ⅻ"},
                      StemCase{"KeptPunctuation", "a-b_c.d e", "a-b_c.d e"},
                      StemCase{"OtherPunctuationOneForOne", "a/b:c?*\"<>|\\", "a_b_c_______"},
                      StemCase{"SymbolsAndEmoji", "50% off 😀 $", "50_ off _ _"},
                      StemCase{"ControlCharacters",
                               "tab\there\nline\x01"
                               "end",
                               "tab_here_line_end"},
                      StemCase{"NulCharacter", std::string("a\0b", 3), "a_b"},
                      StemCase{"FirstFortyScalarValuesNotBytes", repeated("é", 50),
                               repeated("é", 40)},
                      StemCase{"FiftyAsciiCharacters", repeated("abcde", 10), repeated("abcde", 8)},
                      StemCase{"EmptyName", "", "snippet"},
                      StemCase{"OnlySpaces", "   ", "snippet"},
                      StemCase{"SingleTabIsReplacedAndNoLongerWhiteSpace", "\t", "_"},
                      StemCase{"OtherWhiteSpaceIsReplaced", "\u3000", "_"},
                      StemCase{"LeadingAndTrailingSpacesStay", " draft ", " draft "},
                      StemCase{"DotsOnly", "..", ".."}),
    [](const auto& info) { return vt::testing::sanitized(info.param.title); });

// Each refused extension is empty, longer than twelve characters, or holds a dot, space, non-ASCII
// letter, slash or newline. Every one gets the same error text.
TEST_F(InlineCommands, RefusedExtensionsWriteNothingButTheFolderIsMade) {
    ASSERT_FALSE(fs::exists(capture_folder()));
    for (const char* ext : {"", "abcdefghijklm", "t.xt", "tx t", "é", "../x", "txt\n"}) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(call("stash_text", {{"text", "x"}, {"name", "n"}, {"ext", ext}}),
                  (CommandAnswer{false, Json("invalid file extension")}));
    }
    // The folder exists yet is empty, so the folder is made before the extension is checked and no
    // file is written for a refused extension.
    EXPECT_TRUE(fs::is_directory(capture_folder()));
    EXPECT_TRUE(fs::is_empty(capture_folder()));
    // Twelve letters and digits are fine.
    EXPECT_TRUE(call("stash_text", {{"text", "x"}, {"name", "n"}, {"ext", "Abcdefghij12"}}).first);
}

// Only an extension equal to "desktop" in any letter case gets mode 0755. "sh" and "desktop1" get
// no execute bit at all.
TEST_F(InlineCommands, OnlyDesktopEntriesInAnyCaseAreMadeExecutable) {
    for (const char* ext : {"desktop", "DESKTOP", "DeskTop"}) {
        SCOPED_TRACE(ext);
        auto answer =
            call("stash_text", {{"text", "[Desktop Entry]"}, {"name", ext}, {"ext", ext}});
        ASSERT_TRUE(answer.first) << answer.second;
        EXPECT_EQ(mode_of(answer.second.get<std::string>()), 0755u);
    }
    for (const char* ext : {"txt", "sh", "desktop1"}) {
        SCOPED_TRACE(ext);
        auto answer = call("stash_text", {{"text", "#!/bin/sh"}, {"name", ext}, {"ext", ext}});
        ASSERT_TRUE(answer.first) << answer.second;
        EXPECT_EQ(mode_of(answer.second.get<std::string>()) & 0111, 0u);
    }
}

// Both calls see the same clock value and stem. They must still get distinct paths, so neither
// file overwrites the other.
TEST_F(InlineCommands, TwoStashesInOneMillisecondKeepBothFiles) {
    auto first = call("stash_text", {{"text", "first"}, {"name", "same"}, {"ext", "txt"}});
    auto second = call("stash_text", {{"text", "second"}, {"name", "same"}, {"ext", "txt"}});
    ASSERT_TRUE(first.first && second.first);
    EXPECT_NE(first.second, second.second);
    EXPECT_EQ(read_file(first.second.get<std::string>()), "first");
    EXPECT_EQ(read_file(second.second.get<std::string>()), "second");
}

// A symlink is planted at the exact path the stash would first choose. The target keeps "kept" and
// the answer names a file holding "new", so the write did not follow the link.
TEST_F(InlineCommands, StashNeverWritesThroughALinkInTheFolder) {
    fs::create_directories(capture_folder());
    const fs::path target = test_.temp() / "elsewhere.txt";
    { std::ofstream(target) << "kept"; }
    fs::create_symlink(target, capture_folder() / ("n-" + std::to_string(kNow) + ".txt"));
    auto answer = call("stash_text", {{"text", "new"}, {"name", "n"}, {"ext", "txt"}});
    ASSERT_TRUE(answer.first) << answer.second;
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(read_file(answer.second.get<std::string>()), "new");
}

TEST_F(InlineCommands, StashArgumentsAreDecodedInOrderBeforeTheFolderIsMade) {
    // Order of the checks: a missing "text" is reported first, then "name", then an "ext" that is
    // not a string. When all three have the wrong type, "text" is still the one named.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "`text`"},
        {Json{{"text", "t"}, {"ext", "txt"}}, "`name`"},
        {Json{{"text", "t"}, {"name", "n"}, {"ext", nullptr}}, "`ext`"},
        {Json{{"text", 1}, {"name", 2}, {"ext", 3}}, "`text`"},
    };
    for (const auto& [args, key] : cases) {
        SCOPED_TRACE(args.dump());
        auto answer = call("stash_text", args);
        ASSERT_FALSE(answer.first);
        EXPECT_THAT(answer.second.get<std::string>(), ::testing::HasSubstr(key));
        // Each decoding error also names the command.
        EXPECT_THAT(answer.second.get<std::string>(), ::testing::HasSubstr("stash_text"));
    }
    // No case created the folder, so decoding finishes before any filesystem work.
    EXPECT_FALSE(fs::exists(capture_folder()));
}

TEST_F(InlineCommands, AFileInPlaceOfTheCaptureFolderIsTheSystemsText) {
    { std::ofstream(capture_folder()) << "not a folder"; }
    // The extension is invalid too, yet the answer is the system text for EEXIST. That shows the
    // folder is created before the extension is looked at.
    EXPECT_EQ(call("stash_text", {{"text", "x"}, {"name", "n"}, {"ext", "bad.ext"}}),
              (CommandAnswer{false, Json(os_error_text(EEXIST))}));
}

// ---- forget_shelf and forget_all_shelves -------------------------------------------------

class ForgetShelves : public InlineCommands {
  protected:
    // Starting state: the store holds shelf-2 with no items and shelf-3 with one item. Both are
    // ready, and shelf-2 also has a pending flush.
    void SetUp() override {
        InlineCommands::SetUp();
        auto store = test_.app().stores().open(kShelvesStore);
        ASSERT_TRUE(store);
        (*store)->set("shelf-2", Json{{"items", Json::array()}});
        (*store)->set("shelf-3", Json{{"items", Json::array({"a"})}});
        ASSERT_TRUE((*store)->save());
        auto lifecycle = state().lifecycle.lock();
        (*lifecycle)->ready_shelves = {"shelf-2", "shelf-3"};
        (*lifecycle)->pending_flushes = {"shelf-2"};
    }
    // Reads the store file on disk, so only changes that were actually saved show up.
    Json saved() { return read_json(test_.data() / kShelvesStore); }
    // Copy of the forgotten set, taken under its lock.
    std::set<std::string> forgotten() { return **state().forgotten_shelves.lock(); }
    // Copy of the lifecycle record, taken under its lock.
    LifecycleRecord lifecycle() { return **state().lifecycle.lock(); }
    // A save of `label` through the command the page uses, with persisting on.
    bool save_is_accepted(const std::string& label) {
        // The save command writes only when "persistShelves" is JSON true, so it is set before the
        // call.
        auto settings = test_.app().stores().open(kSettingsStore);
        (*settings)->set("persistShelves", true);
        auto answer =
            call("save_shelf_state", {{"label", label}, {"items", Json::array({"late"})}});
        EXPECT_TRUE(answer.first) << answer.second;
        // The command answers success even when it skips the label, so the file is checked
        // instead.
        return saved().contains(label);
    }
};

TEST_F(ForgetShelves, ForgetsSavesAndClosesTheShelfInTheLifecycle) {
    // Forgetting deletes the entry from the saved file, adds the label to the forgotten set,
    // removes it from ready shelves and pending flushes, and marks it closed.
    EXPECT_EQ(call("forget_shelf", {{"label", "shelf-2"}}), (CommandAnswer{true, nullptr}));
    EXPECT_EQ(saved(), (Json{{"shelf-3", {{"items", {"a"}}}}}));
    EXPECT_EQ(forgotten(), std::set<std::string>{"shelf-2"});
    auto after = lifecycle();
    EXPECT_EQ(after.ready_shelves, std::set<std::string>{"shelf-3"});
    EXPECT_TRUE(after.pending_flushes.empty());
    EXPECT_EQ(after.closed_shelves, std::set<std::string>{"shelf-2"});
    // A late save cannot bring the entry back.
    EXPECT_FALSE(save_is_accepted("shelf-2"));
}

TEST_F(ForgetShelves, ALabelWithoutAnEntryStillSavesAndAdvances) {
    // Save calls are counted before the loop, so each forget must save the store once even when it
    // has no entry for the label.
    const std::size_t saves = test_.faults().calls(Fault::store_save, kShelvesStore);
    // Any text is a label: none is checked.
    for (const char* label : {"shelf-9", "not a shelf"}) {
        EXPECT_EQ(call("forget_shelf", {{"label", label}}), (CommandAnswer{true, nullptr}));
        EXPECT_TRUE(lifecycle().closed_shelves.contains(label));
    }
    EXPECT_EQ(test_.faults().calls(Fault::store_save, kShelvesStore), saves + 2);
    // The two seeded entries are untouched.
    EXPECT_EQ(saved().size(), 2u);
}

TEST_F(ForgetShelves, TheLastShelfForgottenDuringAQuitLetsTheQuitFinish) {
    // The quit waits for shelf-0's ready report; closing it instead lets the phase go on.
    test_.desktop().request_exit(std::nullopt);
    test_.desktop().pump();
    ASSERT_TRUE(lifecycle().closed_shelves.empty());
    ASSERT_FALSE(test_.desktop().exit_passed());
    // Forgetting the last open shelf marks it closed, which satisfies the wait. The next pump
    // completes the exit with code 0.
    EXPECT_EQ(call("forget_shelf", {{"label", "shelf-0"}}), (CommandAnswer{true, nullptr}));
    test_.desktop().pump();
    EXPECT_TRUE(test_.desktop().exit_passed());
    EXPECT_EQ(test_.desktop().exit_code(), 0);
}

TEST_F(ForgetShelves, AStoreFailureUndoesTheForgottenLabel) {
    // A failed open and a failed save each answer the store's text. The forgotten label is taken
    // back, and the lifecycle stays as it was.
    for (auto [operation, name] :
         {std::pair{Fault::store_open, "open"}, std::pair{Fault::store_save, "save"}}) {
        SCOPED_TRACE(name);
        test_.faults().fail_once(operation, "disk is full", kShelvesStore);
        EXPECT_EQ(call("forget_shelf", {{"label", "shelf-3"}}),
                  (CommandAnswer{false, Json("disk is full")}));
        EXPECT_TRUE(forgotten().empty());
        EXPECT_FALSE(lifecycle().closed_shelves.contains("shelf-3"));
        EXPECT_TRUE(lifecycle().ready_shelves.contains("shelf-3"));
    }
    // Saves of the label are taken again.
    EXPECT_TRUE(save_is_accepted("shelf-3"));
}

TEST_F(ForgetShelves, AnUnusableForgottenSetChangesNothing) {
    // With the forgotten set unusable, the command fails before touching the store or the
    // lifecycle.
    make_unusable(state().forgotten_shelves);
    EXPECT_EQ(call("forget_shelf", {{"label", "shelf-2"}}),
              (CommandAnswer{false, Json(kShelfStateUnavailable)}));
    EXPECT_TRUE(saved().contains("shelf-2"));
    EXPECT_FALSE(lifecycle().closed_shelves.contains("shelf-2"));
}

TEST_F(ForgetShelves, AnUnusableLifecycleKeepsTheSavedDeletionAndTheLabel) {
    // With the lifecycle unusable, the store deletion is already saved and the label stays
    // forgotten. The lifecycle is updated last and failing there undoes nothing.
    make_unusable(state().lifecycle);
    EXPECT_EQ(call("forget_shelf", {{"label", "shelf-2"}}),
              (CommandAnswer{false, Json(kLifecycleUnavailable)}));
    EXPECT_FALSE(saved().contains("shelf-2"));
    EXPECT_EQ(forgotten(), std::set<std::string>{"shelf-2"});
}

TEST_F(ForgetShelves, ForgetAllClearsAndSavesTheStoreOnly) {
    {
        // shelf-7 is forgotten beforehand to show that forget_all leaves the set as it is.
        auto forgotten_set = state().forgotten_shelves.lock();
        (*forgotten_set)->insert("shelf-7");
    }
    // forget_all_shelves empties and saves the store only. It adds no label to the forgotten set
    // and changes neither ready nor closed shelves.
    EXPECT_EQ(call("forget_all_shelves"), (CommandAnswer{true, nullptr}));
    EXPECT_EQ(saved(), Json::object());
    EXPECT_EQ(forgotten(), std::set<std::string>{"shelf-7"});
    auto after = lifecycle();
    EXPECT_EQ(after.ready_shelves, (std::set<std::string>{"shelf-2", "shelf-3"}));
    EXPECT_TRUE(after.closed_shelves.empty());
}

TEST_F(ForgetShelves, ForgetAllAnswersTheStoresText) {
    // For both an open failure and a save failure the answer is the store's own text, and the file
    // keeps both entries.
    test_.faults().fail_once(Fault::store_open, "cannot open", kShelvesStore);
    EXPECT_EQ(call("forget_all_shelves"), (CommandAnswer{false, Json("cannot open")}));
    EXPECT_EQ(saved().size(), 2u);
    test_.faults().fail_once(Fault::store_save, "cannot save", kShelvesStore);
    EXPECT_EQ(call("forget_all_shelves"), (CommandAnswer{false, Json("cannot save")}));
    EXPECT_EQ(saved().size(), 2u);
}

// ---- apply_all_workspaces ---------------------------------------------------------------

TEST_F(InlineCommands, AllWorkspacesReachesEveryShelfButNeverTheSettingsWindow) {
    // Sets up one more shelf plus the settings window. The settings window's starting value is
    // recorded to show it never changes.
    ASSERT_EQ(open_new_shelf(test_.app()), "shelf-1");
    open_settings_window(test_.app());
    ASSERT_TRUE(test_.desktop().has_window(kSettingsLabel));
    const bool settings_before = test_.desktop().window(kSettingsLabel)->visible_on_all_workspaces;
    const std::size_t saves = test_.faults().calls(Fault::store_save);
    // A failure for one shelf is dropped and the others still change.
    test_.faults().fail_once(Fault::set_visible_on_all_workspaces, "gone", "shelf-0");
    for (bool value : {true, false, true}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(call("apply_all_workspaces", {{"value", value}}), (CommandAnswer{true, nullptr}));
        EXPECT_EQ(test_.desktop().window("shelf-1")->visible_on_all_workspaces, value);
        EXPECT_EQ(test_.desktop().window(kSettingsLabel)->visible_on_all_workspaces,
                  settings_before);
    }
    EXPECT_TRUE(test_.desktop().window("shelf-0")->visible_on_all_workspaces);
    // Changing all-workspaces saves nothing to any store.
    EXPECT_EQ(test_.faults().calls(Fault::store_save), saves);
    // A string "true" is not a boolean and is refused.
    EXPECT_FALSE(call("apply_all_workspaces", {{"value", "true"}}).first);
}

TEST_F(InlineCommands, AllWorkspacesWithoutAnyShelfAnswersNull) {
    // With shelf-0 gone there are no shelves left. The command still answers JSON null.
    ASSERT_TRUE(test_.desktop().destroy("shelf-0"));
    auto answer = apply_all_workspaces_command(test_.app(), Json{{"value", false}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json(nullptr));
}

}  // namespace
}  // namespace vt

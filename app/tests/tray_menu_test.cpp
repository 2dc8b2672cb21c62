// The status-bar icon and its menu: what is built, what each entry does, and that
// nothing happens while a lifecycle phase is under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>

#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "core/settings.h"
#include "core/windows.h"
#include "shelves/shelf_windows.h"
#include "tests/support/locks.h"
#include "tests/support/test_app.h"
#include "updates/distribution.h"
#include "updates/update_check.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;
using testing::TestAppOptions;

// Fixes the clock at 1000 and gives an explicit section map; with no distribution the map stays
// empty, which start-up reports as kPolicyMissing.
TestAppOptions with_distribution(std::optional<Json> distribution) {
    TestAppOptions options;
    options.headless.clock_millis = 1000;
    options.sections = std::map<std::string, Json>{};
    if (distribution) {
        options.sections->emplace("distribution", *distribution);
    }
    return options;
}

TEST(StatusBar, IsBuiltWithTheNineEntriesAndTheIcon) {
    TestApp test;
    ASSERT_TRUE(test.start());
    auto tray = test.platform().tray->state();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Vantorelk \u2014 drag files here");
    // The em dash is three bytes in UTF-8, so the 27-character tooltip is 29 bytes long.
    EXPECT_EQ(tray->tooltip.size(), 29u);
    EXPECT_TRUE(tray->is_template);
    EXPECT_TRUE(tray->menu_on_left_click);
    // Rows flattened to tuples for ElementsAre; a separator row has empty id, text and
    // accelerator.
    std::vector<std::tuple<std::string, std::string, std::string, bool>> menu;
    for (const TrayMenuItem& item : tray->menu) {
        menu.emplace_back(item.id, item.text, item.accelerator, item.separator);
    }
    using Row = std::tuple<std::string, std::string, std::string, bool>;
    EXPECT_THAT(
        menu, ::testing::ElementsAre(
                  Row{"show", "Show Shelf at Cursor", "CmdOrCtrl+Shift+D", false},
                  Row{"new", "New Shelf", "", false}, Row{"shot", "Capture Screenshot", "", false},
                  Row{"settings", "Settings\u2026", "", false},
                  Row{"update", "Downloads & Updates\u2026", "", false}, Row{"", "", "", true},
                  Row{"clear", "Clear All Shelves", "", false}, Row{"", "", "", true},
                  Row{"quit", "Quit Vantorelk", "", false}));
    // "Settings" plus one U+2026 is 11 bytes, so the ellipsis is a single character, not three
    // dots.
    EXPECT_EQ(tray->menu[3].text.size(), 11u);

    // A 44 x 44 RGBA image, every pixel black with its own alpha.
    EXPECT_EQ(tray->icon_png, std::string(tray_icon_png()));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // The simplified libpng reading interface: begin reads the header, finish decodes into the
    // buffer.
    ASSERT_TRUE(
        png_image_begin_read_from_memory(&image, tray->icon_png.data(), tray->icon_png.size()));
    EXPECT_EQ(image.width, 44u);
    EXPECT_EQ(image.height, 44u);
    EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
    // Asking for RGBA converts the stored format to four bytes per pixel, which is why the loop
    // steps by 4.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // R, G and B all zero means black.
        ASSERT_EQ(pixels[i] | pixels[i + 1] | pixels[i + 2], 0) << "pixel " << i / 4;
        opaque += pixels[i + 3] != 0;
    }
    // More than 100 opaque pixels, but fewer than half of the 1936: the icon is neither blank nor
    // a filled square.
    EXPECT_GT(opaque, 100u);
    EXPECT_LT(opaque, 44u * 44u / 2);
}

TEST(StatusBar, TheShowEntryShowsTheHotkeyInEffect) {
    TestApp test;
    ASSERT_TRUE(test.start());
    // The first entry, "show", shows the accelerator in effect.
    auto shown = [&] { return test.platform().tray->state()->menu.front().accelerator; };
    EXPECT_EQ(shown(), "CmdOrCtrl+Shift+D");
    // A saved hotkey change shows in the menu at once.
    EXPECT_TRUE(test.call("shelf-0", "set_hotkey", {{"accelerator", "Alt+K"}}).first);
    EXPECT_EQ(shown(), "Alt+K");
    // A change that cannot be saved is undone, and so is the menu's text.
    test.faults().fail_once(Fault::store_save, "disk full", kSettingsStore);
    EXPECT_FALSE(test.call("shelf-0", "set_hotkey", {{"accelerator", "Super+Space"}}).first);
    EXPECT_EQ(shown(), "Alt+K");
}

TEST(StatusBar, TheUpdateEntryFollowsThePolicy) {
    struct Case {
        Json distribution;
        const char* text;
    };
    // The update policy picks the text of the update entry, menu[4].
    for (const Case& c : {Case{Json{{"updates", "manual-portal"}}, "Downloads & Updates\u2026"},
                          Case{Json{{"updates", "signed-feed"}}, "Check for Updates\u2026"}}) {
        SCOPED_TRACE(c.distribution.dump());
        TestApp test(with_distribution(c.distribution));
        // Only the status-bar step: a full start would also begin a feed check.
        ASSERT_TRUE(test.start(false));
        ASSERT_TRUE(install_status_bar(test.app()));
        EXPECT_EQ(test.platform().tray->state()->menu[4].text, c.text);
    }
}

TEST(StatusBar, AMissingOrInvalidPolicyStopsStartUpWithItsText) {
    struct Case {
        std::optional<Json> distribution;
        const char* text;
    };
    // A missing section stops start-up with kPolicyMissing; an unknown value and a non-string
    // value both give kPolicyInvalid.
    for (const Case& c :
         {Case{std::nullopt, kPolicyMissing}, Case{Json{{"updates", "nightly"}}, kPolicyInvalid},
          Case{Json{{"updates", 1}}, kPolicyInvalid}}) {
        SCOPED_TRACE(c.text);
        TestApp test(with_distribution(c.distribution));
        auto started = test.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text, c.text);
        // Nothing after the status-bar step ran.
        EXPECT_FALSE(test.platform().tray->state());
        // Neither a shortcut was registered nor the first shelf shown.
        EXPECT_TRUE(test.platform().shortcuts->registered().empty());
        EXPECT_FALSE(test.desktop().window(kFirstShelfLabel)->visible);
    }
}

TEST(StatusBar, ATrayServiceFailureStopsStartUp) {
    TestApp test;
    // Creating the tray fails once; start-up stops with that text, before any shortcut is
    // registered.
    test.faults().fail_once(Fault::tray_create, "no status notifier host");
    auto started = test.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "no status notifier host");
    EXPECT_TRUE(test.platform().shortcuts->registered().empty());
}

// ---- choosing entries -------------------------------------------------------------------

// A screenshot tool on PATH that the test controls: it writes the file (or not) and
// leaves a mark that it ran.
class FakeScreenshotTool {
  public:
    // Keeps the current PATH, writes a shell script under the capture tool's name into a fresh
    // temp folder and makes that folder the whole PATH, so only this script can be found.
    explicit FakeScreenshotTool(bool makes_file) : saved_path_(std::getenv("PATH")) {
        fs::create_directories(bin_.path());
        const fs::path tool = bin_ / "maim";
        {
            std::ofstream script(tool);
            // The first line of the script creates the mark, so ran() is true even when the script
            // then fails.
            script << "#!/bin/sh\n: > '" << mark().string() << "'\n";
            // maim --select FILE
            script << (makes_file ? "printf png > \"$2\"\n" : "exit 1\n");
        }
        // Owner read, write and execute, so the shell will run it.
        fs::permissions(tool, fs::perms::owner_all);
        ::setenv("PATH", bin_.path().c_str(), 1);
    }
    // Puts the saved PATH back, so later tests find the real tools.
    ~FakeScreenshotTool() {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        }
    }
    fs::path mark() const { return bin_ / "ran"; }
    bool ran() const { return fs::exists(mark()); }

  private:
    TempDir bin_;
    std::optional<std::string> saved_path_;
};

class TrayMenu : public ::testing::Test {
  protected:
    // The manual-portal policy makes the update entry open the downloads page.
    TrayMenu() : test_(with_distribution(Json{{"updates", "manual-portal"}})) {}
    void SetUp() override {
        // Only the base start, then the status bar alone, so no update feed check begins.
        ASSERT_TRUE(test_.start(false));
        ASSERT_TRUE(install_status_bar(test_.app()));
    }
    // A "shot" thread still running would read the application after it is deleted.
    void TearDown() override {
        EXPECT_TRUE(test_.desktop().pump_until([] { return running_screenshot_threads() == 0; }));
    }
    // Unknown ids pass this too (see UnknownIdsDoNothing), so activate's result says the choice
    // was delivered, not that it was acted on.
    void choose(const std::string& id) { ASSERT_TRUE(test_.platform().tray->activate(id)); }
    std::vector<EmittedEvent> events_named(const std::string& name) {
        std::vector<EmittedEvent> out;
        for (auto& event : test_.desktop().events()) {
            if (event.event == name) {
                out.push_back(event);
            }
        }
        return out;
    }
    void start_quit_phase() {
        test_.desktop().request_exit(std::nullopt);
        test_.desktop().pump();
        ASSERT_TRUE((*test_.state()->lifecycle.lock())->phase_active);
    }

    TestApp test_;
};

TEST_F(TrayMenu, ShowBringsTheNewestShelfToThePointer) {
    ASSERT_FALSE(test_.desktop().window("shelf-0")->visible);
    choose("show");
    EXPECT_TRUE(test_.desktop().window("shelf-0")->visible);
    EXPECT_EQ(test_.desktop().focused_window(), "shelf-0");
    // show reuses the hidden shelf-0 instead of opening another.
    EXPECT_EQ(collect_shelf_windows(test_.app()), std::vector<std::string>{"shelf-0"});
}

TEST_F(TrayMenu, NewOpensAnotherShelf) {
    choose("new");
    choose("new");
    // Each "new" adds the next label after the existing shelves and shows it.
    EXPECT_EQ(collect_shelf_windows(test_.app()),
              (std::vector<std::string>{"shelf-0", "shelf-1", "shelf-2"}));
    EXPECT_TRUE(test_.desktop().window("shelf-2")->visible);
}

TEST_F(TrayMenu, SettingsOpensTheSettingsWindow) {
    choose("settings");
    ASSERT_TRUE(test_.desktop().has_window(kSettingsLabel));
    EXPECT_TRUE(test_.desktop().window(kSettingsLabel)->visible);
}

TEST_F(TrayMenu, UpdateOpensTheDownloadsPageOnce) {
    choose("update");
    // The opener may be called after the menu handler returns, so the loop is pumped until a call
    // appears.
    ASSERT_TRUE(
        test_.desktop().pump_until([&] { return !test_.platform().opener->calls().empty(); }));
    auto calls = test_.platform().opener->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, OpenerCall::Kind::url);
    EXPECT_EQ(calls[0].target, kDownloadsPageAddress);
    // The page is opened directly, with no dialog asked first.
    EXPECT_TRUE(test_.platform().dialogs->dialogs().empty());
}

TEST_F(TrayMenu, ClearGoesToEveryWindowWithNull) {
    choose("new");
    choose("settings");
    choose("clear");
    auto cleared = events_named("shelf:clear");
    // One broadcast: no target window and a null payload, even with a settings window open.
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].window, std::nullopt);
    EXPECT_EQ(cleared[0].payload, Json(nullptr));
    // A failed emit is dropped.
    test_.faults().fail_once(Fault::emit, "bridge is gone", "shelf:clear");
    // The failed emit must leave the test with no error.
    choose("clear");
}

TEST_F(TrayMenu, QuitRaisesAnExitRequestWithCodeZero) {
    choose("quit");
    test_.desktop().pump();
    auto requests = test_.desktop().exit_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0);
    // The request starts the quit phase, which waits for the open shelf.
    EXPECT_EQ(events_named("app:lifecycle-starting").size(), 1u);
    // shelf-0 is still open, so the phase waits for it and the exit has not passed.
    EXPECT_FALSE(test_.desktop().exit_passed());
}

TEST_F(TrayMenu, QuitWithNoWindowOpenQuits) {
    ASSERT_TRUE(test_.desktop().destroy("shelf-0"));
    test_.desktop().pump();
    // Destroying the shelf may already have raised requests, so the count before the choice is
    // kept as the base.
    const std::size_t before = test_.desktop().exit_requests().size();
    choose("quit");
    test_.desktop().pump();
    // The menu's request carries code 0 (the approved exit that follows is the loop's).
    auto requests = test_.desktop().exit_requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].code, 0);
    EXPECT_TRUE(test_.desktop().exit_passed());
    EXPECT_EQ(test_.desktop().exit_code(), 0);
}

TEST_F(TrayMenu, ShotAddsTheScreenshotToTheShelfItShowedOnly) {
    FakeScreenshotTool tool(true);
    choose("new");
    choose("new");
    // After two "new" the newest shelf is shelf-2, so the shot goes there alone.
    choose("shot");
    ASSERT_TRUE(test_.desktop().pump_until([&] { return !events_named("shelf:add").empty(); }));
    auto added = events_named("shelf:add");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].window, "shelf-2");
    ASSERT_TRUE(added[0].payload.is_array());
    ASSERT_EQ(added[0].payload.size(), 1u);
    const fs::path shot = added[0].payload[0].get<std::string>();
    // The shot is saved in the capture folder under the test's temp folder.
    EXPECT_EQ(shot.parent_path(), test_.temp() / "vantorelk");
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_EQ(test_.desktop().focused_window(), "shelf-2");
    // The event waited the pause after the shelf was shown (the test clock moves at once).
    EXPECT_GE(test_.app().clock().unix_millis(), 1000u + 400u);
}

TEST_F(TrayMenu, ACancelledShotShowsAndSendsNothing) {
    FakeScreenshotTool tool(false);
    choose("shot");
    // The script ran but wrote no file; the loop then runs 300 ms more so any late effect would
    // show.
    ASSERT_TRUE(test_.desktop().pump_until([&] { return tool.ran(); }));
    test_.desktop().pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(events_named("shelf:add").empty());
    EXPECT_FALSE(test_.desktop().window("shelf-0")->visible);
}

TEST_F(TrayMenu, UnknownIdsDoNothing) {
    // Ids match exactly: case, a trailing space, the empty id, the tray's own id and the word
    // "separator" are all ignored.
    for (const char* id : {"Quit", "quit ", "", "main", "separator"}) {
        choose(id);
    }
    EXPECT_TRUE(test_.desktop().exit_requests().empty());
    EXPECT_TRUE(test_.desktop().events().empty());
    EXPECT_EQ(test_.desktop().window_labels(), std::vector<std::string>{"shelf-0"});
}

// True runs the entries during a quit phase; false with the lifecycle lock made unusable.
class TrayMenuWhileBusy : public TrayMenu, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayMenuWhileBusy, EveryEntryIsIgnored) {
    FakeScreenshotTool tool(true);
    if (GetParam()) {
        start_quit_phase();
    } else {
        testing::make_unusable(test_.state()->lifecycle);
    }
    const auto events_before = test_.desktop().events().size();
    const auto exits_before = test_.desktop().exit_requests().size();
    // Every entry that acts, separators excluded.
    for (const char* id : {"show", "new", "shot", "settings", "update", "clear", "quit"}) {
        choose(id);
    }
    // Runs the loop 300 ms so any delayed effect, such as a shot's thread, would show.
    test_.desktop().pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(test_.desktop().window_labels(), std::vector<std::string>{"shelf-0"});
    EXPECT_FALSE(test_.desktop().window("shelf-0")->visible);
    EXPECT_EQ(test_.desktop().events().size(), events_before);
    EXPECT_EQ(test_.desktop().exit_requests().size(), exits_before);
    EXPECT_TRUE(test_.platform().opener->calls().empty());
    EXPECT_TRUE(test_.platform().dialogs->dialogs().empty());
    EXPECT_FALSE(tool.ran());
}

// Names the two instances after their parameter.
INSTANTIATE_TEST_SUITE_P(PhaseOrUnusableLock, TrayMenuWhileBusy, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "DuringAQuitPhase" : "WithAnUnusableLock";
                         });

}  // namespace
}  // namespace vt

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/headless/headless_platform.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Both members are shared pointers so that every service under test can hold the same fault list
// and desktop; faults_ is declared first because desktop_'s initializer reads it.
class HeadlessServicesTest : public ::testing::Test {
  protected:
    std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
    std::shared_ptr<HeadlessDesktop> desktop_ = std::make_shared<HeadlessDesktop>(faults_);
};

TEST_F(HeadlessServicesTest, ShortcutsRegisterPressAndRefuseTakenCombinations) {
    HeadlessShortcuts shortcuts(faults_, desktop_);
    // parse normalises the text: "CmdOrCtrl+Shift+D" is listed below as "Ctrl+Shift+D", and press
    // takes that normalised form.
    auto accelerator = shortcuts.parse("CmdOrCtrl+Shift+D");
    ASSERT_TRUE(accelerator.has_value());
    std::vector<ShortcutState> states;
    std::vector<bool> on_main;
    ShortcutHandler handler = [&](ShortcutState state) {
        states.push_back(state);
        on_main.push_back(desktop_->is_main_thread());
    };

    ASSERT_TRUE(shortcuts.register_shortcut(*accelerator, handler));
    EXPECT_EQ(shortcuts.registered(), (std::vector<std::string>{"Ctrl+Shift+D"}));
    // Pressed from another thread: the handler runs on the main thread, press then release.
    std::thread presser([&] { EXPECT_TRUE(shortcuts.press("Ctrl+Shift+D")); });
    // pump_until runs the main loop until both states have arrived; without pumping, the handler
    // posted from the presser thread would never run and this wait would fail.
    EXPECT_TRUE(desktop_->pump_until([&] { return states.size() == 2; }));
    presser.join();
    EXPECT_EQ(states, (std::vector{ShortcutState::pressed, ShortcutState::released}));
    EXPECT_EQ(on_main, (std::vector{true, true}));

    // The same combination under another text: registered again, so removing the old
    // registration keeps the new one.
    ASSERT_TRUE(shortcuts.register_shortcut(*shortcuts.parse("Control+Shift+D"), handler));
    ASSERT_TRUE(shortcuts.unregister_shortcut(*accelerator));
    EXPECT_TRUE(shortcuts.is_registered(*accelerator));
    ASSERT_TRUE(shortcuts.unregister_shortcut(*accelerator));
    EXPECT_FALSE(shortcuts.is_registered(*accelerator));
    // With both registrations removed, a third unregister finds nothing and returns an error
    // instead of a value.
    EXPECT_FALSE(shortcuts.unregister_shortcut(*accelerator).has_value());

    auto taken = *shortcuts.parse("Alt+Space");
    // mark_taken makes the combination count as held by another program, so the registration is
    // refused with a message naming it.
    shortcuts.mark_taken(taken);
    EXPECT_EQ(shortcuts.register_shortcut(taken, handler).error().text,
              "the shortcut Alt+Space is already taken by another program");
    // The fault is keyed to "Ctrl+F1", so only registering that combination fails, and the failed
    // registration leaves it unregistered.
    faults_->fail_once(Fault::shortcut_register, "grab failed", "Ctrl+F1");
    EXPECT_EQ(shortcuts.register_shortcut(*shortcuts.parse("Ctrl+F1"), handler).error().text,
              "grab failed");
    EXPECT_FALSE(shortcuts.is_registered(*shortcuts.parse("Ctrl+F1")));
    // Pressing a combination that was never registered reports an error rather than running any
    // handler.
    EXPECT_FALSE(shortcuts.press("Ctrl+F2").has_value());
}

TEST_F(HeadlessServicesTest, DialogsAreAnsweredByTheTestOrAutomaticallyOnTheirOwnThread) {
    HeadlessDialogs dialogs(faults_);
    // A worker blocks on a question until the test answers it.
    std::promise<bool> asked;
    std::thread worker([&] {
        MessageDialog question;
        question.title = "Update";
        question.message = "Install now?";
        question.cancel_label = "Later";
        asked.set_value(dialogs.ask_blocking(question));
    });
    // wait_for_dialogs blocks until the worker's question has been recorded, so answer_message(0,
    // ...) cannot run before dialog 0 exists.
    ASSERT_TRUE(dialogs.wait_for_dialogs(1));
    EXPECT_EQ(dialogs.dialogs()[0].message.cancel_label, "Later");
    ASSERT_TRUE(dialogs.answer_message(0, true));
    EXPECT_FALSE(dialogs.answer_message(0, false).has_value());  // answered already
    EXPECT_TRUE(asked.get_future().get());
    worker.join();

    std::promise<std::thread::id> callback_thread;
    // A preset answer lets pick_folder complete without the test answering; the callback runs on
    // the dialogs' own thread, which the later check compares against the test thread.
    dialogs.answer_folders_with(std::optional<std::string>("/tmp/dest"));
    std::promise<std::optional<std::string>> folder;
    dialogs.pick_folder(std::nullopt, "Move to", [&](std::optional<std::string> chosen) {
        callback_thread.set_value(std::this_thread::get_id());
        folder.set_value(chosen);
    });
    EXPECT_EQ(folder.get_future().get(), "/tmp/dest");
    EXPECT_NE(callback_thread.get_future().get(), std::this_thread::get_id());

    // A dialog fault closes the dialog as cancelled.
    faults_->fail_once(Fault::dialog_message, "no display");
    // The fault takes precedence over the automatic answer of true, so the callback receives
    // false.
    dialogs.answer_messages_with(true);
    std::promise<bool> faulted;
    dialogs.show_message(MessageDialog{}, [&](bool ok) { faulted.set_value(ok); });
    EXPECT_FALSE(faulted.get_future().get());
    // Three dialogs are recorded, the question, the folder pick and the faulted message, so a
    // faulted dialog is still listed.
    EXPECT_EQ(dialogs.dialogs().size(), 3u);
}

TEST_F(HeadlessServicesTest, DragsTrayAndIconsReportOnTheMainThread) {
    WindowAttributes shelf;
    shelf.label = "shelf-0";
    ASSERT_TRUE(desktop_->create_window(shelf));

    HeadlessDragOut drag(faults_, desktop_);
    std::optional<DragOutcome> outcome;
    ASSERT_TRUE(drag.start_drag("shelf-0", {"/a", "/b"}, "/tmp/drag.png",
                                [&](DragOutcome o) { outcome = o; }));
    // A label with no window is refused, and no drag is recorded for it.
    EXPECT_FALSE(
        drag.start_drag("shelf-9", {"/a"}, "/tmp/drag.png", [](DragOutcome) {}).has_value());
    EXPECT_EQ(drag.drags().at(0).paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_FALSE(outcome);
    ASSERT_TRUE(drag.finish(DragOutcome::dropped));
    EXPECT_EQ(outcome, DragOutcome::dropped);
    // With the first drag already finished there is nothing left to finish.
    EXPECT_FALSE(drag.finish(DragOutcome::cancelled).has_value());
    // With an automatic outcome the drag ends by itself, but through the desktop's loop, so
    // outcome keeps its earlier value until pump runs.
    drag.set_automatic_outcome(DragOutcome::cancelled);
    ASSERT_TRUE(
        drag.start_drag("shelf-0", {"/c"}, "/tmp/drag.png", [&](DragOutcome o) { outcome = o; }));
    EXPECT_EQ(outcome, DragOutcome::dropped);  // ends after start_drag returned
    desktop_->pump();
    EXPECT_EQ(outcome, DragOutcome::cancelled);

    HeadlessTray tray(faults_, desktop_);
    EXPECT_FALSE(tray.activate("quit").has_value());  // no tray yet
    std::string chosen;
    tray.on_menu_event([&](const std::string& id) { chosen = id; });
    // The fault applies once: the first create fails, and the identical second create succeeds.
    faults_->fail_once(Fault::tray_create, "no panel");
    EXPECT_FALSE(tray.create("main", {{"quit", "Quit", "", false}}, "png", true, true, "Vt"));
    ASSERT_TRUE(tray.create("main", {{"quit", "Quit", "", false}}, "png", true, true, "Vt"));
    EXPECT_EQ(tray.state()->menu.at(0).text, "Quit");
    ASSERT_TRUE(tray.activate("quit"));
    EXPECT_EQ(chosen, "quit");

    HeadlessFileIcons icons(faults_);
    icons.set_icon("pdf", "PDFPNG");
    // The extension is matched without regard to case, so ".PDF" finds the icon set for "pdf"; a
    // name without an extension gets the default image.
    EXPECT_EQ(*icons.render_png("/x/Report.PDF", 128), "PDFPNG");
    EXPECT_EQ(*icons.render_png("/x/Makefile", 128), HeadlessFileIcons::default_png());
    EXPECT_EQ(HeadlessFileIcons::default_png().substr(1, 3), "PNG");
    // A blocked renderer answers only once released.
    icons.set_blocked(true);
    auto late = std::async(std::launch::async, [&] { return icons.render_png("/x/a.txt", 128); });
    // A 30 ms wait that times out shows the call is still blocked; after release, get returns a
    // value.
    EXPECT_EQ(late.wait_for(30ms), std::future_status::timeout);
    icons.set_blocked(false);
    EXPECT_TRUE(late.get().has_value());
}

}  // namespace
}  // namespace vt

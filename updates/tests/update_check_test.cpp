// The update check in the downloads-page mode: nothing while the lifecycle is busy, a
// policy error reported, the page opened once from the menu, an opener failure shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_reports.h"
#include "tests/support/locks.h"
#include "tests/support/test_app.h"
#include "updates/distribution.h"
#include "updates/update_check.h"

namespace vt {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

// options.sections is set even when empty, so it holds only the given distribution section; with
// nullopt it holds none, the case read as kPolicyMissing.
TestAppOptions with_distribution(std::optional<Json> distribution) {
    TestAppOptions options;
    options.sections = std::map<std::string, Json>{};
    if (distribution) {
        options.sections->emplace("distribution", *distribution);
    }
    return options;
}

// The policy for the downloads-page mode, given by name under "updates".
const Json kManualPortal = Json{{"updates", "manual-portal"}};

class UpdateCheck : public ::testing::Test {
  protected:
    void start(std::optional<Json> distribution) {
        TestAppOptions options = with_distribution(std::move(distribution));
        // The manual task runtime: tasks run only when drained, so check() drains after each call
        // to see everything the check set going.
        options.headless.manual_tasks = true;
        test_ = std::make_unique<TestApp>(std::move(options));
        ASSERT_TRUE(test_->start(false));
    }
    // Runs the check and all it set going to the end; what it reported.
    std::string check(bool interactive) {
        testing::CapturedReports reports;
        check_for_updates(test_->app(), interactive);
        test_->drain();
        return reports.text();
    }
    // Counts every call the headless opener recorded, whatever its kind.
    std::size_t opens() { return test_->platform().opener->calls().size(); }
    std::vector<HeadlessDialog> dialogs() { return test_->platform().dialogs->dialogs(); }
    // Asks the desktop to exit and pumps it once, which must leave a lifecycle phase active;
    // checks made after this find the lifecycle busy.
    void start_quit_phase() {
        test_->desktop().request_exit(std::nullopt);
        test_->desktop().pump();
        ASSERT_TRUE((*test_->state()->lifecycle.lock())->phase_active);
    }

    std::unique_ptr<TestApp> test_;
};

// From the menu in this mode: one URL opening of kDownloadsPageAddress, no dialog, and the signed
// updater never asked to check.
TEST_F(UpdateCheck, FromTheMenuTheDownloadsPageOpensOnceAndNothingElse) {
    start(kManualPortal);
    EXPECT_EQ(check(true), "");
    auto calls = test_->platform().opener->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, OpenerCall::Kind::url);
    EXPECT_EQ(calls[0].target, kDownloadsPageAddress);
    EXPECT_TRUE(std::string_view(kDownloadsPageAddress).starts_with("https://"));
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(test_->platform().updater->checks(), 0u);
    // Each choice opens it once more.
    EXPECT_EQ(check(true), "");
    // A second interactive check brings the count to 2: an opening is never skipped because one
    // came before.
    EXPECT_EQ(opens(), 2u);
}

// A non-interactive check, the start-up kind, opens nothing in this mode.
TEST_F(UpdateCheck, AtStartUpTheDownloadsPageModeDoesNothing) {
    start(kManualPortal);
    EXPECT_EQ(check(false), "");
    EXPECT_EQ(opens(), 0u);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(test_->platform().updater->checks(), 0u);
}

// fail_once makes only the next URL opening fail; the reported line and the dialog carry the same
// text, the line ending in a newline.
TEST_F(UpdateCheck, AnOpenerFailureIsOneLineAndTheDialog) {
    start(kManualPortal);
    test_->faults().fail_once(Fault::opener_open_url, "no handler for https");
    const std::string text = "Could not open your customer portal: no handler for https. Visit " +
                             std::string(kDownloadsPageAddress) +
                             " and sign in with your purchase email.";
    EXPECT_EQ(check(true), text + "\n");
    auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message.title, "Downloads and updates");
    EXPECT_EQ(shown[0].message.message, text);
    EXPECT_EQ(shown[0].message.kind, DialogKind::error);
    EXPECT_EQ(shown[0].message.cancel_label, std::nullopt);
}

TEST_F(UpdateCheck, APolicyErrorIsReportedAndShownOnlyFromTheMenu) {
    struct Case {
        std::optional<Json> distribution;
        const char* text;
    };
    // One case with no section (missing) and one whose mode name has other capitals (invalid);
    // each starts a fresh app with that section.
    for (const Case& c : {Case{std::nullopt, kPolicyMissing},
                          Case{Json{{"updates", "Signed-Feed"}}, kPolicyInvalid}}) {
        SCOPED_TRACE(c.text);
        start(c.distribution);
        // Non-interactive: the text is reported, but no dialog is shown.
        EXPECT_EQ(check(false), std::string(c.text) + "\n");
        EXPECT_TRUE(dialogs().empty());
        // Interactive: the same line again, and now exactly one error dialog, titled
        // kUpdateErrorTitle.
        EXPECT_EQ(check(true), std::string(c.text) + "\n");
        auto shown = dialogs();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message.title, kUpdateErrorTitle);
        EXPECT_EQ(shown[0].message.message, c.text);
        EXPECT_EQ(shown[0].message.kind, DialogKind::error);
        EXPECT_EQ(opens(), 0u);
    }
}

TEST_F(UpdateCheck, NothingWhileTheLifecycleIsBusy) {
    // With the lifecycle busy, even the missing-policy case reports nothing, so a busy lifecycle
    // silences the check before any policy error is reported.
    for (auto distribution : {std::optional<Json>(kManualPortal), std::optional<Json>()}) {
        SCOPED_TRACE(distribution ? "manual-portal" : "no policy");
        start(distribution);
        start_quit_phase();
        for (bool interactive : {true, false}) {
            EXPECT_EQ(check(interactive), "");
        }
        EXPECT_EQ(opens(), 0u);
        EXPECT_TRUE(dialogs().empty());
    }
}

TEST_F(UpdateCheck, AnUnusableLifecycleLockCountsAsBusy) {
    start(kManualPortal);
    // An unusable lifecycle lock is treated as busy: the check opens nothing and reports nothing.
    testing::make_unusable(test_->state()->lifecycle);
    EXPECT_EQ(check(true), "");
    EXPECT_EQ(opens(), 0u);
}

}  // namespace
}  // namespace vt

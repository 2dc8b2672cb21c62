// The update check in the signed-feed mode: the service set up afresh at every check, its
// failures reported, the up-to-date and offer dialogs, and two installations meeting in
// the lifecycle.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>

#include "config/app_config.h"
#include "config/assets.h"
#include "core/app_state.h"
#include "lifecycle/phases.h"
#include "tests/support/captured_reports.h"
#include "tests/support/test_app.h"
#include "tests/support/wait_until.h"
#include "updates/update_check.h"
#include "updates/update_install.h"

namespace vt {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

Json shipped_updater_section() {
    return build_app_context(embedded_assets())->configuration.plugin_sections.at("updater");
}

Json updater_with(const std::string& endpoint, const std::string& pubkey) {
    return Json{{"endpoints", Json::array({endpoint})}, {"pubkey", pubkey}};
}

class SignedFeedCheck : public ::testing::Test {
  protected:
    // With `task_workers` the threaded task runtime, for what waits on another thread;
    // without, the manual one, which check() and the start drain.
    void start(std::optional<Json> updater = shipped_updater_section(), bool full_setup = false,
               std::optional<std::size_t> task_workers = std::nullopt) {
        TestAppOptions options;
        options.headless.manual_tasks = !task_workers;
        options.headless.task_workers = task_workers.value_or(1);
        options.sections =
            std::map<std::string, Json>{{"distribution", Json{{"updates", "signed-feed"}}}};
        if (updater) {
            options.sections->emplace("updater", *updater);
        }
        test_ = std::make_unique<TestApp>(std::move(options));
        testing::CapturedReports reports;
        auto started = test_->start(full_setup);
        // The start-up check runs as a task.
        test_->drain();
        start_output_ = reports.text();
        ASSERT_TRUE(started.has_value()) << started.error().text;
    }
    // Runs one check and what it set going to the end; what it reported.
    std::string check(bool interactive) {
        testing::CapturedReports reports;
        check_for_updates(test_->app(), interactive);
        test_->drain();
        return reports.text();
    }
    // On the threaded runtime: runs one check until `dialogs` were shown.
    void check_until_shown(bool interactive, std::size_t dialogs) {
        check_for_updates(test_->app(), interactive);
        EXPECT_TRUE(test_->platform().dialogs->wait_for_dialogs(dialogs));
    }
    // On the threaded runtime with one worker: whether a task spawned now runs on that
    // worker rather than on an overflow thread. Asked again until it does or 5 s pass, as
    // the worker may still be ending the task that handed its wait on.
    bool task_worker_free() {
        return testing::wait_until(
            [&] {
                auto ran_on = std::make_shared<std::promise<std::string>>();
                test_->app().tasks().spawn([ran_on] {
                    char name[16] = {};
                    pthread_getname_np(pthread_self(), name, sizeof(name));
                    ran_on->set_value(name);
                });
                auto future = ran_on->get_future();
                return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                       future.get() == "vt-worker-0";
            },
            std::chrono::seconds(5));
    }
    std::vector<HeadlessDialog> shown() { return test_->platform().dialogs->dialogs(); }
    HeadlessUpdater& updater() { return *test_->platform().updater; }

    std::unique_ptr<TestApp> test_;
    std::string start_output_;
};

TEST_F(SignedFeedCheck, ASetUpFailureIsReportedAndShownOnlyFromTheMenu) {
    struct Case {
        const char* name;
        std::optional<Json> updater;
        std::string line;
    };
    const Case cases[] = {
        {"an http endpoint", updater_with("http://releases.example/latest.json", "eA=="),
         "Could not initialize the signed updater: the update endpoint must be an https "
         "address: http://releases.example/latest.json"},
        {"a key that is no minisign key",
         updater_with("https://releases.example/latest.json", "dW50cnVzdGVk"),
         "Could not initialize the signed updater: the update public key is unusable: the "
         "public key is not a two-line minisign public key"},
        {"no section", std::nullopt,
         "Could not initialize the signed updater: the \"updater\" configuration is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.updater);
        EXPECT_EQ(check(false), c.line + "\n");
        EXPECT_TRUE(shown().empty());
        EXPECT_EQ(check(true), c.line + "\n");
        ASSERT_EQ(shown().size(), 1u);
        EXPECT_EQ(shown()[0].message.title, "Downloads and updates");
        EXPECT_EQ(shown()[0].message.message, c.line);
        EXPECT_EQ(shown()[0].message.kind, DialogKind::error);
        // The service was never asked to check.
        EXPECT_EQ(updater().checks(), 0u);
    }
}

TEST_F(SignedFeedCheck, ABadKeyNeverStopsTheStart) {
    start(updater_with("https://releases.example/latest.json", "not a key"), true);
    EXPECT_NE(start_output_.find("Could not initialize the signed updater: the update public "
                                 "key is unusable"),
              std::string::npos)
        << start_output_;
    EXPECT_TRUE(shown().empty());
}

TEST_F(SignedFeedCheck, ACheckFailureIsALineAtStartUpAndADialogFromTheMenu) {
    start();
    test_->faults().fail_once(Fault::updater_check, "the network is unreachable");
    EXPECT_EQ(check(false), "Could not check for updates: the network is unreachable\n");
    EXPECT_TRUE(shown().empty());
    test_->faults().fail_once(Fault::updater_check, "the network is unreachable");
    EXPECT_EQ(check(true), "Could not check for updates: the network is unreachable\n");
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].message.title, "Downloads and updates");
    EXPECT_EQ(shown()[0].message.kind, DialogKind::error);
}

TEST_F(SignedFeedCheck, UpToDateIsSilentAtStartUpAndSaidFromTheMenu) {
    start();
    EXPECT_EQ(check(false), "");
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(check(true), "");
    ASSERT_EQ(shown().size(), 1u);
    const MessageDialog dialog = shown()[0].message;
    EXPECT_EQ(dialog.title, "Vantorelk is up to date");
    EXPECT_EQ(dialog.message, "You're on the latest version.");
    EXPECT_EQ(dialog.kind, DialogKind::info);
    EXPECT_EQ(dialog.cancel_label, std::nullopt);
    EXPECT_EQ(updater().checks(), 2u);
}

TEST_F(SignedFeedCheck, AStartUpCheckOffersWhatItFindsAndLaterDoesNothing) {
    start();
    updater().script_check(std::optional<AvailableUpdate>(AvailableUpdate{"0.4.0-rc.1+b7"}));
    EXPECT_EQ(check(false), "");
    ASSERT_EQ(shown().size(), 1u);
    const MessageDialog offer = shown()[0].message;
    EXPECT_EQ(offer.title, "Update available");
    EXPECT_EQ(offer.message,
              "Vantorelk 0.4.0-rc.1+b7 is available. Install it now? The app will restart.");
    EXPECT_EQ(offer.kind, DialogKind::info);
    EXPECT_EQ(offer.ok_label, "Install");
    EXPECT_EQ(offer.cancel_label, "Later");
    testing::CapturedReports reports;
    ASSERT_TRUE(test_->platform().dialogs->answer_message(0, false));
    test_->drain();
    EXPECT_EQ(reports.text(), "");
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_TRUE(updater().installs().empty());
    EXPECT_FALSE(lifecycle_busy(test_->app()));
}

TEST_F(SignedFeedCheck, ASecondInstallationIsRefusedAndACancellingWindowEndsTheFirst) {
    // The first installation waits on a thread of its own for the shelf to save.
    start(shipped_updater_section(), false, 4);
    // Two offers shown before either is accepted.
    for (int i = 0; i < 2; ++i) {
        updater().script_check(std::optional<AvailableUpdate>(AvailableUpdate{"0.4.0"}));
    }
    check_until_shown(true, 1);
    check_until_shown(true, 2);
    auto& dialogs = *test_->platform().dialogs;
    ASSERT_TRUE(dialogs.answer_message(0, true));
    // The first waits for the open shelf to save.
    ASSERT_TRUE(test_->desktop().pump_until([&] { return lifecycle_busy(test_->app()); }));
    ASSERT_TRUE(dialogs.answer_message(1, true));
    ASSERT_TRUE(dialogs.wait_for_dialogs(3));
    EXPECT_EQ(shown()[2].message.title, kUpdateDialogTitle);
    EXPECT_EQ(shown()[2].message.message,
              "another quit, restart, or update installation is already pending");
    EXPECT_TRUE(lifecycle_busy(test_->app()));

    // The shelf calls the phase off: the waiting installation ends, the old version goes on.
    (void)test_->call("shelf-0", "cancel_lifecycle", Json{{"generation", 1}});
    ASSERT_TRUE(dialogs.wait_for_dialogs(4));
    EXPECT_EQ(shown()[3].message.title, kUpdateDialogTitle);
    EXPECT_EQ(shown()[3].message.message,
              "Update installation was cancelled before Vantorelk was ready to exit.");
    EXPECT_EQ(shown()[3].message.kind, DialogKind::error);
    test_->desktop().pump();
    EXPECT_FALSE(lifecycle_busy(test_->app()));
    EXPECT_FALSE(test_->state()->exit_approved.load());
    EXPECT_FALSE(test_->desktop().restart_requested());
}

TEST_F(SignedFeedCheck, TheInstallerWaitingForTheWindowsHoldsNoTaskWorker) {
    // One task worker only: while the installer waits, another task must still find
    // that worker free rather than an overflow thread.
    start(shipped_updater_section(), false, 1);
    updater().script_check(std::optional<AvailableUpdate>(AvailableUpdate{"0.4.0"}));
    check_until_shown(true, 1);
    ASSERT_TRUE(test_->platform().dialogs->answer_message(0, true));
    ASSERT_TRUE(test_->desktop().pump_until([&] { return lifecycle_busy(test_->app()); }));
    EXPECT_TRUE(task_worker_free());
    // Still waiting for the shelf: nothing was installed or refused meanwhile.
    EXPECT_TRUE(lifecycle_busy(test_->app()));
    EXPECT_EQ(shown().size(), 1u);
    // The shelf calls it off, which ends the wait before the application goes.
    (void)test_->call("shelf-0", "cancel_lifecycle", Json{{"generation", 1}});
    EXPECT_TRUE(test_->platform().dialogs->wait_for_dialogs(2));
}

TEST_F(SignedFeedCheck, TheManifestRequestHoldsNoTaskWorker) {
    // One task worker only: while the feed is slow to answer, another task must still find
    // that worker free rather than an overflow thread.
    start(shipped_updater_section(), false, 1);
    updater().script_check(std::optional<AvailableUpdate>(AvailableUpdate{"0.4.0"}));
    updater().hold_checks(true);
    check_for_updates(test_->app(), true);
    ASSERT_TRUE(test_->desktop().pump_until([&] { return updater().checks() == 1; }));
    EXPECT_TRUE(task_worker_free());
    EXPECT_TRUE(shown().empty());
    // The answer comes: the offer is made as usual.
    updater().hold_checks(false);
    ASSERT_TRUE(test_->platform().dialogs->wait_for_dialogs(1));
    EXPECT_EQ(shown()[0].message.title, "Update available");
}

}  // namespace
}  // namespace vt

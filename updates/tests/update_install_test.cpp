// An accepted update in the signed-feed mode: downloaded first, installed once every
// window is done, then the restart; each failure shown in an "Update" dialog.
#include <gtest/gtest.h>

#include <ostream>

#include "config/app_config.h"
#include "core/app_state.h"
#include "lifecycle/phases.h"
#include "tests/support/case_names.h"
#include "tests/support/test_app.h"
#include "updates/update_check.h"

namespace vt {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

struct InstallCase {
    const char* name;
    bool accept;
    std::optional<std::string> download_error;
    std::optional<std::string> install_error;
    std::optional<std::string> dialog;  // the "Update" dialog's text, none: no dialog
    bool restarts;
};

// Printed by its name, so test listings read as the table does.
void PrintTo(const InstallCase& c, std::ostream* os) {
    *os << c.name;
}

class AcceptedUpdate : public ::testing::TestWithParam<InstallCase> {};

TEST_P(AcceptedUpdate, FollowsTheInstallationSteps) {
    const InstallCase& c = GetParam();
    TestAppOptions options;
    options.headless.manual_tasks = true;
    options.sections = std::map<std::string, Json>{
        {"distribution", Json{{"updates", "signed-feed"}}},
        {"updater",
         build_app_context(embedded_assets())->configuration.plugin_sections.at("updater")}};
    TestApp test(std::move(options));
    ASSERT_TRUE(test.start(false));
    // No window to wait for: the phase reaches its final step at once.
    ASSERT_TRUE(test.desktop().destroy("shelf-0"));
    auto& updater = *test.platform().updater;
    auto& dialogs = *test.platform().dialogs;
    updater.script_check(std::optional<AvailableUpdate>(AvailableUpdate{"0.4.0", "", ""}));
    if (c.download_error) {
        updater.script_download(fail(ErrorKind::other, *c.download_error));
    }
    if (c.install_error) {
        updater.script_install(fail(ErrorKind::other, *c.install_error));
    }

    check_for_updates(test.app(), true);
    test.drain();
    ASSERT_EQ(dialogs.dialogs().size(), 1u);
    auto offer = dialogs.dialogs()[0].message;
    EXPECT_EQ(offer.title, "Update available");
    EXPECT_EQ(offer.message, "Vantorelk 0.4.0 is available. Install it now? The app will restart.");
    EXPECT_EQ(offer.ok_label, "Install");
    EXPECT_EQ(offer.cancel_label, "Later");
    ASSERT_TRUE(dialogs.answer_message(0, c.accept));
    test.drain();

    EXPECT_EQ(test.desktop().restart_requested(), c.restarts);
    EXPECT_EQ(test.state()->exit_approved.load(), c.restarts);
    EXPECT_EQ(dialogs.dialogs().size(), c.dialog ? 2u : 1u);
    if (c.dialog && dialogs.dialogs().size() == 2) {
        auto failure = dialogs.dialogs()[1].message;
        EXPECT_EQ(failure.title, "Update");
        EXPECT_EQ(failure.message, *c.dialog);
        EXPECT_EQ(failure.kind, DialogKind::error);
        // The application goes on with the old version, ready for a later attempt.
        EXPECT_FALSE(lifecycle_busy(test.app()));
        // A failed download leaves the lifecycle untouched; a failed installation ends
        // the phase it began.
        std::vector<std::string> events;
        for (const auto& sent : test.desktop().events()) {
            events.push_back(sent.event);
        }
        const std::vector<std::string> expected =
            c.install_error
                ? std::vector<std::string>{"app:lifecycle-starting", "app:lifecycle-cancelled"}
                : std::vector<std::string>{};
        EXPECT_EQ(events, expected);
    }
    if (!c.accept) {
        EXPECT_TRUE(updater.installs().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedUpdate,
    ::testing::Values(
        InstallCase{"installed_then_restarted", true, std::nullopt, std::nullopt, std::nullopt,
                    true},
        InstallCase{"declined", false, std::nullopt, std::nullopt, std::nullopt, false},
        InstallCase{"download_refused", true, "the signature does not match", std::nullopt,
                    "Update failed: the signature does not match", false},
        InstallCase{"installation_failed", true, std::nullopt, "disk full",
                    "Update failed: disk full", false}),
    [](const auto& info) { return vt::testing::sanitized(info.param.name); });

}  // namespace
}  // namespace vt

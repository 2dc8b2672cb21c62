/*
 * Decides how an update request is served and carries a signed-feed check from setup to the offer
 * dialog. check_for_updates reads the distribution policy. It either spawns run_update_check as a
 * task or, only when interactive, opens the downloads page on the blocking pool. run_update_check
 * sets up the updater afresh, then moves the manifest request to the blocking pool. The resulting
 * "Update available" dialog hands its answer to on_update_dialog_result, which spawns the install.
 * Each failure here goes through report_update_error, which writes a line and shows a dialog only
 * when interactive.
 */
#include "updates/update_check.h"

#include <fmt/format.h>
#include <cstdio>

#include "config/app_config.h"
#include "lifecycle/phases.h"
#include "platform/app.h"
#include "platform/common/report.h"
#include "updates/distribution.h"
#include "updates/update_install.h"

namespace vt {

void report_update_error(App& app, std::string message, bool interactive) {
    report_line(message);
    if (!interactive) {
        return;
    }
    MessageDialog dialog;
    dialog.title = kUpdateErrorTitle;
    dialog.message = std::move(message);
    dialog.kind = DialogKind::error;
    app.dialogs().show_message(std::move(dialog), [](bool) {});
}

void open_downloads_page(App& app) {
    if (auto opened = app.opener().open_url(kDownloadsPageAddress); !opened) {
        // Passes true regardless of how the check was started, so a failed browser open always
        // shows the error dialog.
        report_update_error(app,
                            fmt::format("Could not open your customer portal: {}. Visit {} and "
                                        "sign in with your purchase email.",
                                        opened.error().text, kDownloadsPageAddress),
                            true);
    }
}

namespace {

// The manifest request and what follows from its answer. It may wait a minute on a slow
// feed, so it runs on the blocking pool: no task worker is held meanwhile.
void finish_update_check(App& app, bool interactive) {
    auto offered = app.updater().check();
    if (!offered) {
        report_update_error(
            app, fmt::format("Could not check for updates: {}", offered.error().text), interactive);
        return;
    }
    // The check succeeded but found nothing newer: a silent check ends quietly, while an
    // interactive one confirms the version is current.
    if (!offered->has_value()) {
        if (interactive) {
            MessageDialog dialog;
            dialog.title = "Vantorelk is up to date";
            dialog.message = "You're on the latest version.";
            app.dialogs().show_message(std::move(dialog), [](bool) {});
        }
        return;
    }
    // The offer is shown whatever the interactive flag, so a background check can still prompt the
    // user.
    MessageDialog dialog;
    dialog.title = "Update available";
    dialog.message = fmt::format("Vantorelk {} is available. Install it now? The app will restart.",
                                 (*offered)->version);
    dialog.ok_label = "Install";
    dialog.cancel_label = "Later";
    // The update is copied into the callback so it outlives this blocking job; app is captured by
    // reference and must outlive the dialog.
    app.dialogs().show_message(std::move(dialog), [&app, update = **offered](bool accepted) {
        on_update_dialog_result(app, update, accepted);
    });
}

}  // namespace

void run_update_check(App& app, bool interactive) {
    // Set up afresh at every check: nothing of an earlier check is kept.
    UpdaterConfiguration configuration;
    configuration.section = app.context().configuration.plugin_section("updater");
    configuration.current_version = app.context().configuration.version;
    if (auto ready = app.updater().set_up(configuration); !ready) {
        report_update_error(
            app, fmt::format("Could not initialize the signed updater: {}", ready.error().text),
            interactive);
        return;
    }
    app.tasks().spawn_blocking([&app, interactive] { finish_update_check(app, interactive); });
}

void on_update_dialog_result(App& app, const AvailableUpdate& update, bool accepted) {
    if (!accepted) {
        return;  // declined: the next offer comes with the next check
    }
    app.tasks().spawn([&app, update] { install_update(app, update); });
}

void check_for_updates(App& app, bool interactive) {
    // A request during a lifecycle phase is dropped without any message, even when interactive.
    if (lifecycle_busy(app)) {
        return;
    }
    auto policy = read_app_distribution_config(app);
    if (!policy) {
        report_update_error(app, policy.error().text, interactive);
        return;
    }
    if (policy->updates == UpdateDelivery::signed_feed) {
        app.tasks().spawn([&app, interactive] { run_update_check(app, interactive); });
        return;
    }
    // Any delivery other than signed_feed leaves a non-interactive check with nothing to do.
    if (interactive) {
        app.tasks().spawn_blocking([&app] { open_downloads_page(app); });
    }
}

}  // namespace vt

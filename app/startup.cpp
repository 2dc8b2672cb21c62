#include "app/startup.h"

#include <fmt/format.h>
#include <cstdio>

#include "app/transfer_commands.h"
#include "app/tray_menu.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "platform/app.h"
#include "platform/common/private_folder.h"
#include "platform/common/report.h"
#include "platform/common/user_notices.h"
#include "shelves/capture.h"
#include "shelves/hotkey.h"
#include "shelves/startup_windows.h"
#include "transfer/engine.h"
#include "updates/update_check.h"

namespace vt {
namespace {

// Resolves moves a crash interrupted; never stops start-up. Only the one instance that
// holds the data folder's journal lock alone recovers; the lock is kept for the
// instance's life in the application state. Returns the lock, still held alone, when this
// instance may recover (else null); it is shared once the rest of that recovery is done.
std::shared_ptr<transfer::JournalOwnership> recover_moves(App& app) {
    auto data = app.paths().app_data_dir();
    if (!data) {
        report_line(fmt::format("Could not locate move recovery directory: {}", data.error().text));
        return nullptr;
    }
    // The data folder names the user's files: made private, and so if it was not.
    const std::string journal = (*data / "move-journal").string();
    auto prepared = create_private_folders(*data);
    if (prepared) {
        prepared = transfer::create_dir_all_durable(journal);
    }
    if (!prepared) {
        report_line(
            fmt::format("Could not prepare move recovery directory: {}", prepared.error().text));
        return nullptr;
    }
    auto ownership = std::make_shared<transfer::JournalOwnership>(
        transfer::JournalOwnership::take((*data / transfer::kJournalLockName).string()));
    app.state().manage(ownership);
    if (ownership->refusal()) {
        report_line(
            fmt::format("Interrupted moves and copies are left alone: {}", *ownership->refusal()));
        return nullptr;
    }
    if (auto recovered = transfer::recover_interrupted_moves(journal); !recovered) {
        report_line(fmt::format("Could not recover interrupted moves: {}", recovered.error().text));
    }
    // A copy made no change outside its staging folder, so only that folder is removed.
    const std::string copies = (*data / kCopyJournalFolderName).string();
    if (auto recovered = transfer::recover_interrupted_copies(copies); !recovered) {
        report_line(fmt::format("Could not remove interrupted copies: {}", recovered.error().text));
    }
    return ownership;
}

// The stored hotkey, else the default; the default is tried once more only when the
// stored text was not already it, and written back only when that try succeeds.
void register_hotkey(App& app) {
    auto stored = read_setting(app, kHotkeySetting);
    const std::string accelerator =
        stored && stored->is_string() ? stored->get<std::string>() : kDefaultHotkey;
    auto registered = replace_global_shortcut(app, accelerator);
    if (registered) {
        return;
    }
    report_line(fmt::format("Could not register global shortcut {}: {}", accelerator,
                            registered.error().text));
    if (accelerator == kDefaultHotkey || !replace_global_shortcut(app, kDefaultHotkey)) {
        return;
    }
    if (auto store = app.stores().open(kSettingsStore)) {
        store_hotkey_setting(**store, Json(kDefaultHotkey));
        (void)(*store)->save();
    }
}

// What start-up found that the user must know (a damaged store set aside, an item an
// interrupted move left hidden) was told on standard error, which a desktop user never sees:
// one dialog shows it all, with the paths to look in.
void show_start_notices(App& app) {
    std::vector<std::string> notices = take_user_notices();
    if (notices.empty()) {
        return;
    }
    std::string message;
    for (const std::string& notice : notices) {
        message += (message.empty() ? "" : "\n\n") + notice;
    }
    app.dialogs().show_message(
        MessageDialog{.title = kStartNoticeTitle, .message = message, .kind = DialogKind::warning},
        [](bool) {});
}

}  // namespace

Status setup_application(App& app) {
    // First, so that interrupted moves are settled even when the capture folder below is
    // full, read-only or refused.
    std::shared_ptr<transfer::JournalOwnership> recovering = recover_moves(app);
    // No dock icon to hide on Linux: the tray item is the application's presence.
    auto drag_icon = write_drag_image(app);
    if (recovering) {
        // Archives a killed run was writing; the drag image's folder is the capture folder.
        // Swept only while no other instance runs, whose archives in progress look the same.
        if (drag_icon) {
            transfer::remove_abandoned_archives(drag_icon->parent_path().string());
        }
        recovering->share();
    }
    if (!drag_icon) {
        return fail(drag_icon.error());
    }
    app.state().manage(std::make_shared<AppState>(*drag_icon));
    if (auto tray = install_status_bar(app); !tray) {
        return tray;
    }
    register_hotkey(app);
    setup_shelf_windows(app);
    // This version has started: the one an update replaced is no longer needed to go back to.
    app.updater().confirm_started();
    show_start_notices(app);
    check_for_updates(app, false);
    return {};
}

}  // namespace vt

#pragma once

#include <string>

#include "platform/services.h"

namespace vt {

class App;

// The customer-portal page where buyers download new versions.
inline constexpr const char* kDownloadsPageAddress = "https://vantorelk.app/downloads";
inline constexpr const char* kUpdateErrorTitle = "Downloads and updates";

// Follows the distribution policy: starts a feed check, or (interactive only) opens the
// downloads page. Returns at once; nothing while the lifecycle is busy.
void check_for_updates(App& app, bool interactive);

// One line on standard error and, when interactive, the "Downloads and updates" dialog.
void report_update_error(App& app, std::string message, bool interactive);

// Opens the downloads page in the browser (a blocking-pool job).
void open_downloads_page(App& app);

// Asks the signed update service for a newer version and offers it (a task; the request
// itself waits on the blocking pool).
void run_update_check(App& app, bool interactive);

// The answer of the "Update available" dialog: an accepted offer is installed.
void on_update_dialog_result(App& app, const AvailableUpdate& update, bool accepted);

}  // namespace vt

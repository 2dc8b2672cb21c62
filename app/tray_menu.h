#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/services.h"

namespace vt {

class App;

// The tray menu's entries in display order; the "update" text follows the policy.
std::vector<TrayMenuItem> tray_menu_items(const std::string& update_text);

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kTrayTooltip = "Vantorelk \u2014 drag files here";

// Builds the tray icon and its menu (a start-up step; its failure stops start-up).
Status install_status_bar(App& app);

// A menu choice, on the main thread; ignored while the lifecycle is busy.
void handle_tray_menu_event(App& app, const std::string& item_id);

// The "shot" entry's thread: an interactive screenshot added to the shelf at the pointer.
void capture_screenshot_to_shelf(App& app);

// How many "shot" threads have not finished yet. The threads are detached and the
// application outlives them; a test that deletes its application waits for none.
int running_screenshot_threads();

}  // namespace vt

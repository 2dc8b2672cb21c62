#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// How this build reaches its users' next version.
enum class UpdateDelivery { manual_portal = 0, signed_feed = 1 };

struct DistributionConfig {
    UpdateDelivery updates = UpdateDelivery::manual_portal;
};

inline constexpr const char* kPolicyMissing = "The app's update delivery policy is missing";
inline constexpr const char* kPolicyInvalid = "The app's update delivery policy is invalid";

// Reads the "distribution" section (none when the configuration has no such section).
Result<DistributionConfig> read_distribution_config(const Json* section);

// The section of the running application's built-in configuration.
Result<DistributionConfig> read_app_distribution_config(App& app);

// The text of the tray menu's "update" item for a mode.
std::string update_menu_text(UpdateDelivery delivery);

}  // namespace vt

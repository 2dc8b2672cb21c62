/*
 * Turns the "distribution" section into a DistributionConfig. read_config accepts a one-key object
 * holding "updates" or a one-element array, and read_delivery turns that single value into a mode,
 * given as a name string or as a one-key object whose value is null. Any other shape gives no
 * config, which read_distribution_config reports as kPolicyInvalid; an absent section (a null
 * pointer) is kPolicyMissing. update_menu_text maps the mode to the tray item's label.
 */
#include "updates/distribution.h"

#include <optional>

#include "config/app_config.h"
#include "platform/app.h"

namespace vt {
namespace {

// A mode name as a string, or as a one-key object whose value is null.
std::optional<UpdateDelivery> read_delivery(const Json& value) {
    auto by_name = [](const std::string& name) -> std::optional<UpdateDelivery> {
        if (name == "manual-portal") {
            return UpdateDelivery::manual_portal;
        }
        if (name == "signed-feed") {
            return UpdateDelivery::signed_feed;
        }
        // Names match exactly: other capitals, an underscore or a trailing space all make a name
        // unknown.
        return std::nullopt;
    };
    if (value.is_string()) {
        return by_name(value.get<std::string>());
    }
    // The size check comes first, so begin() is only read on a non-empty object; a key whose value
    // is true or {} is rejected.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return by_name(value.begin().key());
    }
    return std::nullopt;
}

std::optional<DistributionConfig> read_config(const Json& section) {
    const Json* delivery = nullptr;
    if (section.is_object()) {
        // A second key beside "updates" rejects the whole section, as does an object without it.
        if (section.size() != 1 || !section.contains("updates")) {
            return std::nullopt;
        }
        delivery = &section["updates"];
    } else if (section.is_array()) {
        if (section.size() != 1) {
            return std::nullopt;
        }
        delivery = &section[0];
    } else {
        return std::nullopt;
    }
    auto updates = read_delivery(*delivery);
    if (!updates) {
        return std::nullopt;
    }
    return DistributionConfig{*updates};
}

}  // namespace

Result<DistributionConfig> read_distribution_config(const Json* section) {
    if (!section) {
        return fail(ErrorKind::not_found, kPolicyMissing);
    }
    auto config = read_config(*section);
    if (!config) {
        return fail(ErrorKind::invalid_input, kPolicyInvalid);
    }
    return *config;
}

Result<DistributionConfig> read_app_distribution_config(App& app) {
    return read_distribution_config(app.context().configuration.plugin_section("distribution"));
}

std::string update_menu_text(UpdateDelivery delivery) {
    // Every mode but signed_feed, manual_portal included, gets the downloads label.
    return delivery == UpdateDelivery::signed_feed ? "Check for Updates\u2026"
                                                   : "Downloads & Updates\u2026";
}

}  // namespace vt

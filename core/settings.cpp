/*
 * Reads typed values from the settings store; each reader falls back when the store won't open,
 * the key is absent or the JSON kind differs.
 */
#include "core/settings.h"

#include "platform/app.h"

namespace vt {

std::optional<Json> read_setting(App& app, std::string_view key) {
    auto store = app.stores().open(kSettingsStore);
    if (!store) {
        return std::nullopt;
    }
    return (*store)->get(key);
}

bool read_persist_shelves(App& app) {
    auto value = read_setting(app, kPersistShelvesSetting);
    return value && value->is_boolean() && value->get<bool>();
}

double read_setting_number(App& app, std::string_view key, double fallback) {
    auto value = read_setting(app, key);
    if (!value) {
        return fallback;
    }
    // Checked before the signed case so that a value above the int64_t range, such as
    // 18446744073709551615, is read as uint64_t.
    if (value->is_number_unsigned()) {
        return static_cast<double>(value->get<uint64_t>());
    }
    if (value->is_number_integer()) {
        return static_cast<double>(value->get<int64_t>());
    }
    if (value->is_number_float()) {
        return value->get<double>();
    }
    // Numeric strings such as "400" fall back too.
    return fallback;
}

bool read_setting_bool(App& app, std::string_view key, bool fallback) {
    auto value = read_setting(app, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace vt

#pragma once

#include <optional>
#include <string_view>

#include "platform/json.h"
#include "platform/page_contract.h"

namespace vt {

class App;

inline constexpr const char* kSettingsStore = "settings.json";
inline constexpr const char* kShelvesStore = "shelves.json";

// A copy of the value under `key` in "settings.json"; none when the key is absent or
// the store cannot be opened (that error is dropped).
std::optional<Json> read_setting(App& app, std::string_view key);

// True only when `persistShelves` holds JSON true.
bool read_persist_shelves(App& app);

// Any JSON number as a 64-bit float, else the default.
double read_setting_number(App& app, std::string_view key, double fallback);

// A JSON boolean, else the default.
bool read_setting_bool(App& app, std::string_view key, bool fallback);

}  // namespace vt

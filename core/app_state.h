#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/lifecycle_state.h"
#include "core/locked.h"

namespace vt {

class App;

// The application's one managed state, registered at start-up and looked up by type.
struct AppState {
    explicit AppState(std::filesystem::path drag_icon) : drag_icon_file(std::move(drag_icon)) {}

    Locked<std::filesystem::path> drag_icon_file;
    Locked<std::map<std::string, std::string>> icon_cache;
    Locked<std::optional<std::string>> current_hotkey;
    Locked<std::set<std::string>> forgotten_shelves;
    Locked<LifecycleState> lifecycle;
    std::atomic<uint32_t> next_shelf_index{1};
    std::atomic<uint32_t> active_transfers{0};
    std::atomic<bool> exit_approved{false};
};

// The registered state, or null before start-up has registered it.
std::shared_ptr<AppState> find_app_state(App& app);

// Texts of unusable locks.
inline constexpr const char* kLifecycleUnavailable = "lifecycle state is unavailable";
inline constexpr const char* kLifecycleUnavailableLog = "Lifecycle state is unavailable";
inline constexpr const char* kShelfStateUnavailable = "shelf state is unavailable";
inline constexpr const char* kHotkeyStateUnavailable = "hotkey state is unavailable";

}  // namespace vt

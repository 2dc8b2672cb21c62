#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/permissions.h"
#include "platform/common/semantic_version.h"
#include "platform/json.h"
#include "platform/window_layer.h"

namespace vt {

// The configuration record of one window: the attributes the application sets; every
// other attribute keeps the window layer's default.
using WindowConfig = WindowAttributes;

struct SecurityConfig {
    std::optional<std::string> content_security_policy;
    bool freeze_prototype = false;
    std::vector<std::string> asset_protocol_scope;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::vector<std::string> icon_files;
    // Sections for platform services, by service name.
    std::map<std::string, Json> plugin_sections;

    const Json* plugin_section(const std::string& service) const;
};

struct PackageMetadata {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The default window icon: 32 x 32 RGBA pixels, rows from the top.
inline constexpr std::size_t kWindowIconSide = 32;
const std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon();

struct AppContext {
    AppConfiguration configuration;
    PackageMetadata package;
    const std::array<uint8_t, kWindowIconSide* kWindowIconSide* 4>* window_icon = nullptr;
    std::unique_ptr<BundleAssetProvider> assets;
    PermissionAuthority permissions;
};

// Builds the application's built-in context from literals and the embedded page.
std::unique_ptr<AppContext> build_app_context(AssetBundle assets);

// The same with other service sections, for tests of other delivery modes.
std::unique_ptr<AppContext> build_app_context_with_sections(AssetBundle assets,
                                                            std::map<std::string, Json> sections);

}  // namespace vt

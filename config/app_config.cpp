/*
 * Assembles the program's fixed application context: configuration literals, package metadata, the
 * decoded default window icon and an asset provider that takes ownership of the embedded bundle.
 * build_app_context supplies the built-in service sections, while build_app_context_with_sections
 * accepts any section map; both fill the same fields. The window icon is decoded from the embedded
 * PNG once and kept in a function-local static, so every context points at the same pixels, which
 * outlive the context.
 */
#include "config/app_config.h"

#include <png.h>

#include "config/app_icons.h"
#include "config/app_version.h"

namespace vt {
namespace {

constexpr const char* kIdentifier = "com.vantorelk.app";
constexpr const char* kVersion = VT_APP_VERSION;
// The same name leads icon_files and is the file decoded for the window icon, so the two stay in
// step.
constexpr const char* kWindowIconFile = "icons/32x32.png";
constexpr const char* kUpdateEndpoint =
    "https://releases.vantorelk.app/vshelf/releases/latest/download/latest.json";
// The public half of the release signing key (a two-line minisign key file, base64).
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDZCNUIzRTcyNTkxQkIzQgpSV1E3dTVFbDU3"
    "TzFCZy9Qdk9WQWpoTUd5ZWtPZ3cvUDFQTmdZaVBYOXg1dDhRSW5naE1TTGt3Zgo=";

// Two sections keyed by service name: the update delivery mode, and the updater's single endpoint
// with the public key used to check release signatures.
std::map<std::string, Json> builtin_sections() {
    std::map<std::string, Json> sections;
    Json distribution = Json::object();
    distribution["updates"] = "manual-portal";
    sections.emplace("distribution", std::move(distribution));
    Json updater = Json::object();
    updater["endpoints"] = Json::array({kUpdateEndpoint});
    updater["pubkey"] = kUpdatePublicKey;
    sections.emplace("updater", std::move(updater));
    return sections;
}

WindowConfig first_shelf_window() {
    WindowConfig window;
    window.label = "shelf-0";
    window.url = "index.html";
    window.title = "Vantorelk";
    window.width = 340;
    window.height = 260;
    window.min_width = 220;
    window.min_height = 150;
    window.transparent = true;
    window.visible = false;
    // Shown at start without the keyboard focus: the user was busy elsewhere.
    window.focused = false;
    window.decorations = false;
    window.always_on_top = true;
    window.visible_on_all_workspaces = true;
    window.skip_taskbar = true;
    return window;
}

}  // namespace

// The pointer refers into plugin_sections and is null for an absent service; it stays valid only
// while that entry is not erased and the map is not replaced.
const Json* AppConfiguration::plugin_section(const std::string& service) const {
    auto found = plugin_sections.find(service);
    return found == plugin_sections.end() ? nullptr : &found->second;
}

const std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon() {
    // The pixels of the configuration's first icon file, decoded once.
    static const auto icon = [] {
        std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4> pixels{};
        auto file = embedded_icon_file(kWindowIconFile);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (file && png_image_begin_read_from_memory(&image, file->data(), file->size())) {
            image.format = PNG_FORMAT_RGBA;
            // The size check comes before the read, so only a 32 by 32 image fills the 4,096-byte
            // array (32 × 32 × 4) with a tightly packed row stride. Any other size, a missing file
            // or a failed decode leaves every pixel zero.
            if (image.width == kWindowIconSide && image.height == kWindowIconSide) {
                png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
            }
            png_image_free(&image);
        }
        return pixels;
    }();
    return icon;
}

std::unique_ptr<AppContext> build_app_context_with_sections(AssetBundle assets,
                                                            std::map<std::string, Json> sections) {
    auto context = std::make_unique<AppContext>();
    AppConfiguration& configuration = context->configuration;
    configuration.product_name = "Vantorelk";
    configuration.version = kVersion;
    configuration.identifier = kIdentifier;
    configuration.windows = {first_shelf_window()};
    configuration.security.content_security_policy = std::nullopt;
    configuration.security.freeze_prototype = false;
    configuration.security.asset_protocol_scope = {"**/*"};
    configuration.icon_files = {kWindowIconFile, "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"};
    configuration.plugin_sections = std::move(sections);
    context->assets = std::make_unique<BundleAssetProvider>(std::move(assets));

    PackageMetadata& package = context->package;
    package.name = "Vantorelk";
    package.version = parse_semantic_version(kVersion).value_or(SemanticVersion{});
    package.authors = "The Vantorelk developers";
    package.description = "Cross-platform drag-and-drop shelf";
    package.package_name = "vantorelk";
    context->window_icon = &default_window_icon();
    return context;
}

std::unique_ptr<AppContext> build_app_context(AssetBundle assets) {
    return build_app_context_with_sections(std::move(assets), builtin_sections());
}

}  // namespace vt

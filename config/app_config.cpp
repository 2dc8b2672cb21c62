#include "config/app_config.h"

#include <charconv>

namespace vt {
namespace {

constexpr const char* kIdentifier = "com.vantorelk.app";
constexpr const char* kVersion = "0.3.0";
constexpr const char* kUpdateEndpoint =
    "https://releases.vantorelk.app/vshelf/releases/latest/download/latest.json";
// The public half of the release signing key (a two-line minisign key file, base64).
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDZCNUIzRTcyNTkxQkIzQgpSV1E3dTVFbDU3"
    "TzFCZy9Qdk9WQWpoTUd5ZWtPZ3cvUDFQTmdZaVBYOXg1dDhRSW5naE1TTGt3Zgo=";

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
    window.decorations = false;
    window.always_on_top = true;
    window.visible_on_all_workspaces = true;
    window.skip_taskbar = true;
    return window;
}

std::optional<uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Pre-release identifiers compare numerically when both are numbers, else as text;
// numbers rank below text, and a shorter list ranks below a longer one it prefixes.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
    while (true) {
        if (a.empty() || b.empty()) {
            return a.empty() == b.empty()
                       ? std::strong_ordering::equal
                       : (a.empty() ? std::strong_ordering::less : std::strong_ordering::greater);
        }
        auto a_end = a.find('.');
        auto b_end = b.find('.');
        auto a_part = a.substr(0, a_end);
        auto b_part = b.substr(0, b_end);
        auto a_number = parse_number(a_part);
        auto b_number = parse_number(b_part);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_number && b_number) {
            order = *a_number <=> *b_number;
        } else if (a_number || b_number) {
            order = a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = a_part.compare(b_part) <=> 0;
        }
        if (order != 0) {
            return order;
        }
        a = a_end == std::string_view::npos ? std::string_view() : a.substr(a_end + 1);
        b = b_end == std::string_view::npos ? std::string_view() : b.substr(b_end + 1);
        if (a.empty() != b.empty()) {
            return a.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
}

}  // namespace

const Json* AppConfiguration::plugin_section(const std::string& service) const {
    auto found = plugin_sections.find(service);
    return found == plugin_sections.end() ? nullptr : &found->second;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (auto order =
            std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        order != 0) {
        return order;
    }
    if (pre_release.has_value() != other.pre_release.has_value()) {
        return pre_release ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (!pre_release) {
        return std::strong_ordering::equal;
    }
    return compare_pre_release(*pre_release, *other.pre_release);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (version.build->empty()) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (version.pre_release->empty()) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        auto number = parse_number(text.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return version;
}

const std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon() {
    // A rounded tile in the accent colour on a transparent ground, computed once.
    static const auto icon = [] {
        std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4> pixels{};
        for (std::size_t y = 0; y < kWindowIconSide; ++y) {
            for (std::size_t x = 0; x < kWindowIconSide; ++x) {
                const bool inside = x >= 3 && x < 29 && y >= 3 && y < 29 &&
                                    !((x < 6 || x >= 26) && (y < 6 || y >= 26));
                uint8_t* pixel = &pixels[(y * kWindowIconSide + x) * 4];
                pixel[0] = 0x5B;
                pixel[1] = 0x8D;
                pixel[2] = 0xEF;
                pixel[3] = inside ? 0xFF : 0x00;
            }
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
    configuration.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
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

/*
 * Builds the application context from the embedded assets and checks what it reports: the
 * product's names and version, the parsed semantic version and its ordering, the single shelf
 * window's attributes, security and bundle settings, the two service sections and the page it
 * serves. Each fixture test gets a fresh context, and the configuration it reads is a reference
 * into that context. Version parsing is also tested on its own, with no context at all.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/windows.h"

namespace vt {
namespace {

class BuiltInContext : public ::testing::Test {
  protected:
    // context is declared before config so it is built first; config binds to
    // context->configuration and would dangle if the two members were swapped.
    std::unique_ptr<AppContext> context = build_app_context(embedded_assets());
    const AppConfiguration& config = context->configuration;
};

TEST_F(BuiltInContext, NamesVersionAndIdentifier) {
    EXPECT_EQ(config.product_name, "Vantorelk");
    EXPECT_EQ(config.version, "0.3.0");
    // Reverse DNS, 17 characters, three labels, the product word in the middle.
    const std::string& id = config.identifier;
    // With "vantorelk" and the two dots taking 11 of the 17 characters, the two outer labels share
    // the remaining 6.
    EXPECT_EQ(id.size(), 17u);
    const auto first_dot = id.find('.');
    const auto last_dot = id.rfind('.');
    ASSERT_NE(first_dot, std::string::npos);
    // Distinct first and last dots prove there are at least two; the search from just past the
    // first dot landing on the last proves there is no third, and the two bounds below keep both
    // outer labels non-empty.
    ASSERT_NE(first_dot, last_dot);
    EXPECT_EQ(id.substr(first_dot + 1, last_dot - first_dot - 1), "vantorelk");
    EXPECT_EQ(id.find('.', first_dot + 1), last_dot);
    EXPECT_GT(first_dot, 0u);
    EXPECT_LT(last_dot + 1, id.size());
}

TEST_F(BuiltInContext, PackageMetadata) {
    const PackageMetadata& package = context->package;
    EXPECT_EQ(package.name, "Vantorelk");
    EXPECT_EQ(package.package_name, "vantorelk");
    EXPECT_EQ(package.description, "Cross-platform drag-and-drop shelf");
    EXPECT_FALSE(package.authors.empty());
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 3u);
    EXPECT_EQ(package.version.patch, 0u);
    EXPECT_FALSE(package.version.pre_release.has_value());
    EXPECT_FALSE(package.version.build.has_value());
}

TEST_F(BuiltInContext, VersionComparesAsZeroThreeZero) {
    const SemanticVersion& version = context->package.version;
    struct Case {
        const char* other;
        std::strong_ordering expected;  // version <=> other
    };
    // Ordering follows semantic-version rules: a pre-release such as 0.3.0-rc.1 ranks below 0.3.0,
    // build metadata after '+' is ignored so 0.3.0+build.5 is equal, and components compare as
    // numbers, so 0.10.0 is above 0.3.0 although "10" sorts before "3" as text.
    const Case cases[] = {
        {"0.3.1", std::strong_ordering::less},          {"0.4.0", std::strong_ordering::less},
        {"1.0.0", std::strong_ordering::less},          {"0.2.9", std::strong_ordering::greater},
        {"0.3.0-rc.1", std::strong_ordering::greater},  {"0.3.0", std::strong_ordering::equal},
        {"0.3.0+build.5", std::strong_ordering::equal}, {"0.10.0", std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        auto other = parse_semantic_version(c.other);
        ASSERT_TRUE(other.has_value()) << c.other;
        EXPECT_EQ(version <=> *other, c.expected) << c.other;
    }
}

TEST(SemanticVersion, RefusesMalformedText) {
    // Refused in order: the empty string, two and four components, a leading letter, a leading
    // zero, a non-numeric part, an empty pre-release, an empty build, a sign, an empty component,
    // and a 20-digit major that exceeds even a 64-bit unsigned integer.
    for (const char* text : {"", "0.3", "0.3.0.1", "v0.3.0", "0.03.0", "0.3.x", "0.3.0-", "0.3.0+",
                             "-1.0.0", "0..0", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
    }
    auto pre = parse_semantic_version("1.2.3-alpha.2+abc");
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->pre_release, "alpha.2");
    EXPECT_EQ(pre->build, "abc");
    // Numeric identifiers compare as numbers and rank below text ones.
    EXPECT_LT(*parse_semantic_version("1.0.0-2"), *parse_semantic_version("1.0.0-10"));
    EXPECT_LT(*parse_semantic_version("1.0.0-10"), *parse_semantic_version("1.0.0-alpha"));
    // The identifiers are equal up to the shorter list, so the version with the extra identifier
    // ranks higher.
    EXPECT_LT(*parse_semantic_version("1.0.0-alpha"), *parse_semantic_version("1.0.0-alpha.1"));
}

TEST_F(BuiltInContext, TheOneWindowIsAHiddenBorderlessShelf) {
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowAttributes& window = config.windows[0];
    EXPECT_EQ(window.label, "shelf-0");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Vantorelk");
    EXPECT_EQ(window.width, 340);
    EXPECT_EQ(window.height, 260);
    EXPECT_EQ(window.min_width, 220);
    EXPECT_EQ(window.min_height, 150);
    EXPECT_TRUE(window.transparent);
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.focused);  // shown at start without the focus
    EXPECT_FALSE(window.decorations);
    EXPECT_TRUE(window.always_on_top);
    EXPECT_TRUE(window.visible_on_all_workspaces);
    EXPECT_TRUE(window.skip_taskbar);
    // A shelf label by the shelf rule and by the permission pattern.
    EXPECT_TRUE(is_shelf_label(window.label));
    // The third argument marks a call from the local page; the label has to satisfy the grant's
    // shelf-* pattern as well as the separate shelf rule.
    EXPECT_TRUE(context->permissions.allows(window.label, "plugin:store|set", true));
}

TEST_F(BuiltInContext, SecurityAndBundleSettings) {
    EXPECT_FALSE(config.security.content_security_policy.has_value());
    EXPECT_FALSE(config.security.freeze_prototype);
    EXPECT_EQ(config.security.asset_protocol_scope, std::vector<std::string>{"**/*"});
    const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png",
                                            "icons/128x128@2x.png", "icons/icon.icns",
                                            "icons/icon.ico"};
    EXPECT_EQ(config.icon_files, icons);
    ASSERT_NE(context->window_icon, nullptr);
    // At four bytes per pixel, as the icon tests read the default window icon, 4096 bytes is 1024
    // pixels, a 32 by 32 square.
    EXPECT_EQ(context->window_icon->size(), 4096u);
}

TEST_F(BuiltInContext, TwoServiceSections) {
    EXPECT_EQ(config.plugin_sections.size(), 2u);
    // Sections are looked up by name; an unknown or empty name gives null rather than throwing.
    const Json* distribution = config.plugin_section("distribution");
    ASSERT_NE(distribution, nullptr);
    EXPECT_EQ(*distribution, Json({{"updates", "manual-portal"}}));
    EXPECT_EQ(config.plugin_section("other"), nullptr);
    EXPECT_EQ(config.plugin_section(""), nullptr);

    const Json* updater = config.plugin_section("updater");
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(updater->is_object());
    EXPECT_EQ(updater->size(), 2u);
    const Json& endpoints = updater->at("endpoints");
    ASSERT_TRUE(endpoints.is_array());
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string endpoint = endpoints[0].get<std::string>();
    // The length and the two fixed ends pin the URL's shape without spelling out its host.
    EXPECT_EQ(endpoint.size(), 74u);
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/releases/latest/download/latest.json"));
    EXPECT_EQ(endpoint.find('{'), std::string::npos);

    // A base64 two-line public-key file of the minisign format.
    const std::string pubkey = updater->at("pubkey").get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    ASSERT_GE(sodium_init(), 0);
    // 152 base64 characters decode to at most 114 bytes, so a buffer of pubkey.size() bytes has
    // room; length receives the actual count.
    std::vector<unsigned char> decoded(pubkey.size());
    std::size_t length = 0;
    // With no ignore characters given, any whitespace or invalid character in the key makes the
    // decode fail.
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), pubkey.data(), pubkey.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Only the first length bytes are kept, dropping the unused end of the buffer.
    const std::string file(decoded.begin(), decoded.begin() + static_cast<long>(length));
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST_F(BuiltInContext, ServesTheEmbeddedPage) {
    ASSERT_NE(context->assets, nullptr);
    auto page = context->assets->get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mime_type, "text/html");
    // Finding the module script attribute confirms the bytes are the decompressed page markup.
    EXPECT_NE(page->bytes.find("type=\"module\""), std::string::npos);
}

}  // namespace
}  // namespace vt

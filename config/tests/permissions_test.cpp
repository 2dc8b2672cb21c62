/*
 * Checks the single PermissionAuthority's tables and the decisions it makes. Its grant table gives
 * each plugin command to the settings window and the shelf-* pattern, for the local page only;
 * nothing is denied, there are no command scopes, and opener is the one global scope.
 * allows(label, command, local) is tried with valid and near-miss labels, with ungranted and
 * malformed command names, with application commands that bypass the table, and against the page
 * protocol's command lists from the test support code. LabelPattern's whole-label globs and the
 * opener's URL and path rules are tested directly.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/page_protocol.h"

namespace vt {
namespace {

// A function-local static builds the authority once, on first use, and every test reads that same
// instance.
const PermissionAuthority& authority() {
    static const PermissionAuthority instance;
    return instance;
}

TEST(PermissionTable, EveryGrantIsForTheLocalPageOfTheSettingsWindowAndTheShelves) {
    const CommandGrantTable& grants = authority().grants();
    for (const auto& [command, list] : grants) {
        ASSERT_TRUE(command.starts_with("plugin:")) << command;
        for (const CommandGrant& grant : list) {
            EXPECT_TRUE(grant.local) << command;
            // Order matters: settings comes first and the shelf pattern second in every grant.
            ASSERT_EQ(grant.windows.size(), 2u);
            EXPECT_EQ(grant.windows[0].text(), "settings");
            EXPECT_EQ(grant.windows[1].text(), "shelf-*");
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope_id.has_value());
        }
    }
}

TEST(PermissionTable, NothingDeniedNoCommandScopesAndAppCommandsUnchecked) {
    EXPECT_TRUE(authority().denied().empty());
    EXPECT_TRUE(authority().command_scopes().empty());
    EXPECT_FALSE(authority().checks_application_commands());
}

TEST(PermissionTable, OpenerIsTheOnlyGlobalScopeAndHoldsUrlPatternsOnly) {
    const GlobalScopeTable& scopes = authority().global_scopes();
    ASSERT_EQ(scopes.size(), 1u);
    const Scope* opener = authority().global_scope("opener");
    ASSERT_NE(opener, nullptr);
    const std::vector<Json> expected = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                        Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
    // Vector equality also fixes the order of the four URL patterns.
    EXPECT_EQ(opener->allow, expected);
    EXPECT_TRUE(opener->deny.empty());
}

TEST(PermissionCatalogue, HoldsEveryServiceManifest) {
    const PermissionCatalog& catalog = authority().catalog();
    std::set<std::string> services;
    for (const auto& [key, plugin] : catalog) {
        services.insert(key);
        // Each permission has to be filed under the same identifier it carries.
        for (const auto& [identifier, entry] : plugin.permissions) {
            EXPECT_EQ(identifier, entry.identifier);
        }
    }
    const std::set<std::string> expected = {
        "autostart",
        "clipboard-manager",
        "core",
        "core:app",
        "core:event",
        "core:image",
        "core:menu",
        "core:path",
        "core:resources",
        "core:tray",
        "core:webview",
        "core:window",
        "dialog",
        "drag",
        "global-shortcut",
        "opener",
        "store",
        "updater",
    };
    EXPECT_EQ(services, expected);
    const auto& dialog = catalog.at("dialog").permissions;
    // The dialog's ask and confirm permissions both act on the message command, one allowing it
    // and one denying it.
    EXPECT_EQ(dialog.at("allow-ask").allowed_commands, std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.at("deny-confirm").denied_commands, std::vector<std::string>{"message"});
    EXPECT_EQ(catalog.at("core:window").permissions.at("allow-set-always-on-top").allowed_commands,
              std::vector<std::string>{"set_always_on_top"});
}

TEST(Acl, EveryGrantedCommandPassesFromShelvesAndSettingsOfTheLocalPage) {
    for (const auto& [command, grants] : authority().grants()) {
        // "shelf-" passes because the glob's star also matches nothing; each of these labels fails
        // when the third argument says the call is not from the local page.
        for (const char* label : {"settings", "shelf-0", "shelf-7", "shelf-12", "shelf-"}) {
            EXPECT_TRUE(authority().allows(label, command, true)) << label << " " << command;
            EXPECT_FALSE(authority().allows(label, command, false)) << label << " " << command;
        }
        // Near misses fail: a different case, an added suffix or prefix, a leading space, "shelf"
        // without its dash, an unknown window and the empty label.
        for (const char* label : {"Settings", "settings-2", "shelfy-1", "about", "", "shelf",
                                  "Shelf-1", " shelf-1", "xsettings"}) {
            EXPECT_FALSE(authority().allows(label, command, true)) << label << " " << command;
        }
    }
}

TEST(Acl, MatchingGrantsTravelWithTheCall) {
    // The emit command from a shelf matches two grants, the store's set command from settings one,
    // and a remote origin none, even from a granted window.
    auto twice = authority().matching_grants("plugin:event|emit", "shelf-3", "shelf-3",
                                             CallOrigin::local_page());
    EXPECT_EQ(twice.size(), 2u);
    auto once = authority().matching_grants("plugin:store|set", "settings", "settings",
                                            CallOrigin::local_page());
    EXPECT_EQ(once.size(), 1u);
    EXPECT_TRUE(authority()
                    .matching_grants("plugin:store|set", "shelf-1", "shelf-1",
                                     CallOrigin::remote("https://example.com/"))
                    .empty());
}

TEST(Acl, UngrantedCommandsAreRefusedFromEveryWindow) {
    // Lookups use the exact command string, so a trailing space, an upper-case service, an empty
    // service or command part and a core:-prefixed service all miss; plugin:dialog|ask misses as
    // well, the catalogue's ask permission naming the message command.
    const char* refused[] = {
        // the updater and the global shortcut belong to the native core alone
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
        "plugin:updater|install", "plugin:global-shortcut|is_registered",
        "plugin:global-shortcut|register", "plugin:global-shortcut|register_all",
        "plugin:global-shortcut|unregister", "plugin:global-shortcut|unregister_all",
        "plugin:clipboard-manager|clear", "plugin:clipboard-manager|read_image",
        "plugin:clipboard-manager|write_html", "plugin:clipboard-manager|write_image",
        "plugin:app|app_hide", "plugin:app|default_window_icon", "plugin:app|set_dock_visibility",
        "plugin:webview|create_webview_window", "plugin:webview|print",
        "plugin:webview|set_webview_zoom", "plugin:window|create", "plugin:window|set_title",
        "plugin:window|set_decorations", "plugin:window|set_min_size",
        "plugin:window|set_fullscreen", "plugin:window|unminimize",
        // names no service has, and names that only look like ours
        "plugin:nothing|get", "plugin:store|", "plugin:|get", "plugin:store|get ",
        "plugin:STORE|get", "plugin:dialog|ask", "plugin:core:window|show"};
    for (const char* command : refused) {
        for (const char* label : {"settings", "shelf-0", "shelf-99"}) {
            EXPECT_FALSE(authority().allows(label, command, true)) << label << " " << command;
        }
    }
    // The refusal message carries the full command string.
    EXPECT_EQ(command_not_allowed_message("plugin:updater|check"),
              "Command plugin:updater|check not allowed by ACL");
}

TEST(Acl, ApplicationCommandsPassFromTheLocalPageOnly) {
    // Commands without the plugin: prefix are not checked against the grant table, as
    // checks_application_commands reports, so even an unknown name passes from any label, the
    // empty one included, while a call not from the local page is refused.
    for (const char* command : {"move_to", "save_shelf_state", "finish_settings", "unknown"}) {
        for (const char* label : {"settings", "shelf-4", "about", ""}) {
            EXPECT_TRUE(authority().allows(label, command, true)) << label << " " << command;
            EXPECT_FALSE(authority().allows(label, command, false)) << label << " " << command;
        }
    }
}

// The protocol's list names the window kinds that may call each command; the
// permission sets grant exactly those, to the application's own page only.
TEST(Acl, GrantsEachProtocolCommandToTheWindowsItsListEntryNames) {
    for (const testing::ProtocolCommand& entry : testing::protocol_platform_commands()) {
        // Each protocol entry lists window kinds; shelf is tried as shelf-3 and settings as
        // settings, and a command passes just when its entry lists that kind.
        for (auto [kind, label] : {std::pair{"shelf", "shelf-3"}, {"settings", "settings"}}) {
            bool listed = std::ranges::find(entry.windows, kind) != entry.windows.end();
            EXPECT_EQ(authority().allows(label, entry.command, true), listed)
                << label << " " << entry.command;
            EXPECT_FALSE(authority().allows(label, entry.command, false)) << entry.command;
        }
    }
}

TEST(Acl, GrantsEveryPlatformCommandOfThePageProtocol) {
    for (const std::string& command : testing::page_platform_commands()) {
        // Held by no window (below), and the dialogs the page does not call yet.
        if (command == "plugin:window|destroy" || command == "plugin:dialog|ask" ||
            command == "plugin:dialog|confirm") {
            continue;
        }
        for (const char* label : {"settings", "shelf-0", "shelf-5"}) {
            EXPECT_TRUE(authority().allows(label, command, true)) << label << " " << command;
            EXPECT_FALSE(authority().allows(label, command, false)) << label << " " << command;
        }
        // No grant names an about window, so each checked command is refused there.
        EXPECT_FALSE(authority().allows("about", command, true)) << command;
    }
}

TEST(Acl, NoWindowMayDestroyAWindow) {
    for (const char* label : {"settings", "shelf-0", "shelf-3", "Settings", "about"}) {
        EXPECT_FALSE(authority().allows(label, "plugin:window|destroy", true)) << label;
        EXPECT_FALSE(authority().allows(label, "plugin:window|destroy", false)) << label;
    }
    // The destroy command has no entry in the grant table, so its refusal does not rest on label
    // matching.
    EXPECT_FALSE(authority().grants().contains("plugin:window|destroy"));
    EXPECT_EQ(authority().protocol_grants().size(), 1u);
}

TEST(LabelPattern, GlobsCoverTheWholeLabelCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // A star can match nothing, so "shelf-*" takes "shelf-" and "*" takes the empty label; "a*a"
    // rejects "a" because each literal end needs its own character, and "ab*cd*cd" needs at least
    // six characters, which "abcd" lacks.
    const Case cases[] = {
        {"shelf-*", "shelf-", true},
        {"shelf-*", "shelf-12", true},
        {"shelf-*", "shelf-a-b", true},
        {"shelf-*", "Shelf-1", false},
        {"shelf-*", "shelf", false},
        {"shelf-*", "my-shelf-1", false},
        {"settings", "settings", true},
        {"settings", "settings-2", false},
        {"settings", "Settings", false},
        {"settings", "setting", false},
        {"*", "", true},
        {"*", "anything", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"a*a", "a", false},
        {"a*a", "aa", true},
        {"*-x", "shelf-x", true},
        {"ab*cd*cd", "abcdcd", true},
        {"ab*cd*cd", "abcd", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches)
            << c.pattern << " ~ " << c.label;
    }
}

TEST(Opener, UrlsMustMatchTheScopeWithTheSchemeInLowerCase) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a", true},      {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},        {"Http://x", true},
        {"mailto:someone@example.com", true}, {"tel:+123", true},
        {"file:///etc/passwd", false},        {"ftp://example.com", false},
        {"javascript:alert(1)", false},       {"httpx://example.com", false},
        {"https:example.com", false},         {"", false},
        {"/home/user/a.txt", false},          {"data:text/html,x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(opener_url_allowed(authority(), c.url), c.allowed) << c.url;
    }
}

TEST(Opener, PathsMustBeAbsolute) {
    // A path has to start with '/'; a file URL is not a path, and an embedded NUL byte is refused
    // even after a leading slash.
    EXPECT_TRUE(opener_path_allowed("/home/user/Shelf item.txt"));
    EXPECT_TRUE(opener_path_allowed("/"));
    EXPECT_FALSE(opener_path_allowed("relative/file.txt"));
    EXPECT_FALSE(opener_path_allowed(""));
    EXPECT_FALSE(opener_path_allowed("file:///home/user/a"));
    EXPECT_FALSE(opener_path_allowed(std::string_view("/a\0b", 4)));
}

}  // namespace
}  // namespace vt

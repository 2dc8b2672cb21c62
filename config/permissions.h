#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge.h"
#include "platform/json.h"

namespace vt {

// ---- the platform services' permission vocabulary ----------------------------------------

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
};

struct PluginPermissions {
    // The "default" set: identifiers of this manifest, or "<manifest>:<identifier>".
    std::vector<std::string> default_set;
    std::map<std::string, PermissionEntry> permissions;
};

// Manifest key ("store", "core:window", ...) to its permissions.
using PermissionCatalog = std::map<std::string, PluginPermissions>;

// The catalogue of every platform service the page can name.
PermissionCatalog build_permission_catalog();

// ---- what the application grants ---------------------------------------------------------

// A label glob, compiled once: "*" matches any run of characters, every other
// character itself; case-sensitive, over the whole label.
class LabelPattern {
  public:
    explicit LabelPattern(std::string pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::vector<std::string> literals_;  // the text between the stars
    bool leading_star_ = false;
    bool trailing_star_ = false;
};

// Where the calling page came from: the application's own embedded page, or anything
// else (its address).
struct CallOrigin {
    bool local = true;
    std::string url;  // empty for the local page

    static CallOrigin local_page() { return {}; }
    static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct CommandGrant {
    bool local = true;       // else the page address must match `remote_url`
    std::string remote_url;  // a glob over the address, for remote grants only
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<uint64_t> scope_id;
};

// Full command name "plugin:<service>|<command>" to its grants, ordered bytewise.
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};
// Service key ("opener") to the scope every call of that service is held to.
using GlobalScopeTable = std::map<std::string, Scope, std::less<>>;

// The window permission sets: which window of which page may call which platform command.
// Built once at start; read-only afterwards.
class PermissionAuthority : public PermissionCheck {
  public:
    PermissionAuthority();

    // The grants of `command` that match the caller, in table order; empty when none does.
    std::vector<const CommandGrant*> matching_grants(std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const CallOrigin& origin) const;

    // The whole check of one call: platform commands need a matching grant; the
    // application's own commands pass from the local page; nothing passes from a remote
    // page. The labels and the origin are the bridge's own knowledge of the caller.
    bool allows(std::string_view window_label, std::string_view command,
                bool local_origin) const override;

    const PermissionCatalog& catalog() const { return catalog_; }
    const CommandGrantTable& grants() const { return grants_; }
    // Commands of the page's wire protocol that the catalogue does not name.
    const CommandGrantTable& protocol_grants() const { return protocol_grants_; }
    const CommandGrantTable& denied() const { return denied_; }
    const std::map<uint64_t, Scope>& command_scopes() const { return command_scopes_; }
    const GlobalScopeTable& global_scopes() const { return global_scopes_; }
    const Scope* global_scope(std::string_view service) const;
    bool checks_application_commands() const { return check_application_commands_; }

  private:
    PermissionCatalog catalog_;
    CommandGrantTable grants_;
    CommandGrantTable protocol_grants_;
    CommandGrantTable denied_;
    std::map<uint64_t, Scope> command_scopes_;
    GlobalScopeTable global_scopes_;
    bool check_application_commands_ = false;
};

// The opener's rules for the page, on top of the ACL: a URL must match an "url" pattern
// of the opener's scope (its scheme compared in lower case); a path must be absolute.
bool opener_url_allowed(const PermissionAuthority& authority, std::string_view url);
bool opener_path_allowed(std::string_view path);

}  // namespace vt

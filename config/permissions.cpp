/*
 * Turns the constant tables of permission_sets into a catalogue of allow and deny identifiers per
 * manifest, and then into per-command grant tables that decide whether a window's call passes.
 * build_permission_catalog generates two identifiers per command, plus the dialog aliases and the
 * opener's URL scope entry. The PermissionAuthority constructor resolves each granted name over
 * that catalogue, expanding default sets recursively, and files every resulting command under its
 * full "plugin:<service>|<command>" name. matching_grants checks deny grants before allow grants.
 * LabelPattern supplies the star globs used both for window labels and for opener URLs.
 */
#include "config/permissions.h"

#include <algorithm>
#include <cctype>

#include "config/permission_sets.h"

namespace vt {
namespace {

constexpr std::string_view kPlatformPrefix = "plugin:";
constexpr std::string_view kCorePrefix = "core:";

// Identifiers use dashes where command names use underscores: "remove_at" becomes "remove-at".
std::string dashed(std::string_view command) {
    std::string text(command);
    std::ranges::replace(text, '_', '-');
    return text;
}

// The service part of a command name: the core manifests are keyed "core:<service>".
std::string_view service_of(std::string_view manifest) {
    // "core:window" gives "window"; "store" or "clipboard-manager" stays unchanged.
    return manifest.starts_with(kCorePrefix) ? manifest.substr(kCorePrefix.size()) : manifest;
}

PermissionEntry entry_for(std::string identifier, std::vector<std::string> allowed,
                          std::vector<std::string> denied) {
    PermissionEntry entry;
    entry.identifier = std::move(identifier);
    entry.allowed_commands = std::move(allowed);
    entry.denied_commands = std::move(denied);
    return entry;
}

// std::map::emplace keeps the first entry under an identifier, so a later entry with the same
// identifier is discarded rather than replacing it.
void add_entry(PluginPermissions& plugin, PermissionEntry entry) {
    std::string key = entry.identifier;
    plugin.permissions.emplace(std::move(key), std::move(entry));
}

// Resolves a permission reference over the catalogue into the entries it stands for.
void resolve(const PermissionCatalog& catalog, std::string_view reference,
             std::string_view context_manifest,
             std::vector<std::pair<std::string_view, const PermissionEntry*>>& out) {
    // A reference without a colon belongs to the manifest being expanded. Splitting at the last
    // colon turns "core:window:allow-center" into manifest "core:window" and identifier
    // "allow-center".
    std::string_view manifest = context_manifest;
    std::string_view identifier = reference;
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
        manifest = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    auto plugin = catalog.find(std::string(manifest));
    // An unknown manifest, like an unknown identifier further down, yields nothing and raises no
    // error.
    if (plugin == catalog.end()) {
        return;
    }
    // Each member is resolved with this manifest as context: "core:default" leads to
    // "core:path:default", and that leads to "allow-join" inside "core:path". Overlapping sets can
    // add the same entry twice.
    if (identifier == "default") {
        for (const std::string& member : plugin->second.default_set) {
            resolve(catalog, member, plugin->first, out);
        }
        return;
    }
    if (auto entry = plugin->second.permissions.find(std::string(identifier));
        entry != plugin->second.permissions.end()) {
        // The pointer refers into the catalogue's map, so the catalogue must outlive the vector
        // and stay unchanged while it is used.
        out.emplace_back(plugin->first, &entry->second);
    }
}

// Manifest "core:window" and command "set_focus" give "plugin:window|set_focus".
std::string full_name(std::string_view manifest, std::string_view command) {
    std::string name(kPlatformPrefix);
    name += service_of(manifest);
    name += '|';
    name += command;
    return name;
}

std::vector<LabelPattern> compile(std::span<const std::string_view> patterns) {
    std::vector<LabelPattern> compiled;
    for (std::string_view pattern : patterns) {
        compiled.emplace_back(std::string(pattern));
    }
    return compiled;
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns,
                               [&](const LabelPattern& pattern) { return pattern.matches(label); });
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
    // A local grant never matches a remote caller, nor the reverse. A remote grant also needs the
    // caller's URL to match remote_url as a glob.
    if (grant.local != origin.local) {
        return false;
    }
    if (!grant.local && !LabelPattern(grant.remote_url).matches(origin.url)) {
        return false;
    }
    // A matching webview pattern or a matching window pattern is enough on its own.
    return any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label);
}

}  // namespace

PermissionCatalog build_permission_catalog() {
    PermissionCatalog catalog;
    for (const ManifestData& manifest : platform_manifests()) {
        PluginPermissions& plugin = catalog[std::string(manifest.key)];
        plugin.default_set.assign(manifest.default_set.begin(), manifest.default_set.end());
        for (std::string_view command : manifest.commands) {
            // A command such as "remove_at" yields "allow-remove-at", which allows it, and
            // "deny-remove-at", which denies it.
            add_entry(plugin, entry_for("allow-" + dashed(command), {std::string(command)}, {}));
            add_entry(plugin, entry_for("deny-" + dashed(command), {}, {std::string(command)}));
        }
    }
    // Added to the "dialog" manifest built above. Both ask and confirm grant or deny the same
    // "message" command.
    PluginPermissions& dialog = catalog["dialog"];
    for (std::string_view alias : {"ask", "confirm"}) {
        add_entry(dialog, entry_for("allow-" + std::string(alias), {"message"}, {}));
        add_entry(dialog, entry_for("deny-" + std::string(alias), {}, {"message"}));
    }
    // Allows no command. Its scope_allow holds one {"url": pattern} object per default pattern,
    // which the authority folds into the opener's global scope.
    PermissionEntry default_urls = entry_for("allow-default-urls", {}, {});
    default_urls.scope_allow.emplace();
    for (std::string_view pattern : opener_default_url_patterns()) {
        default_urls.scope_allow->push_back(Json{{"url", std::string(pattern)}});
    }
    add_entry(catalog["opener"], std::move(default_urls));
    return catalog;
}

// Splits the pattern at each star: "shelf-*" gives "shelf-" and "", and "a*b*c" gives "a", "b" and
// "c". A pattern with no star keeps a single literal.
LabelPattern::LabelPattern(std::string pattern) : text_(std::move(pattern)) {
    std::string_view rest = text_;
    while (true) {
        auto star = rest.find('*');
        literals_.emplace_back(rest.substr(0, star));
        if (star == std::string_view::npos) {
            break;
        }
        rest = rest.substr(star + 1);
    }
}

bool LabelPattern::matches(std::string_view label) const {
    if (literals_.size() == 1) {
        return label == literals_.front();
    }
    // The first literal anchors the start, the last the end; the ones between are found
    // in order, each as early as possible.
    const std::string& first = literals_.front();
    const std::string& last = literals_.back();
    // The length check stops the prefix and suffix from overlapping. "shelf-" matches "shelf-*"
    // (the star matches nothing), while "ab" fails "ab*b" because it is shorter than 3.
    if (label.size() < first.size() + last.size() || !label.starts_with(first) ||
        !label.ends_with(last)) {
        return false;
    }
    std::size_t position = first.size();
    const std::size_t end = label.size() - last.size();
    for (std::size_t i = 1; i + 1 < literals_.size(); ++i) {
        // Searching only before end keeps middle literals out of the suffix. For "a*b*c" against
        // "ac", "b" is sought in "a" from position 1, is not found, and the match fails.
        auto found = label.substr(0, end).find(literals_[i], position);
        if (found == std::string_view::npos) {
            return false;
        }
        position = found + literals_[i].size();
    }
    return true;
}

PermissionAuthority::PermissionAuthority() : catalog_(build_permission_catalog()) {
    CommandGrant grant;
    // All catalogue grants share this one CommandGrant: local page only, the granted window
    // patterns, and no webview patterns.
    grant.windows = compile(granted_window_patterns());

    std::vector<std::pair<std::string_view, const PermissionEntry*>> entries;
    for (std::string_view permission : granted_permissions()) {
        resolve(catalog_, permission, {}, entries);
    }
    for (const auto& [manifest, entry] : entries) {
        for (const std::string& command : entry->allowed_commands) {
            // Duplicates are kept, so a command reached through two sets gets two identical
            // grants.
            grants_[full_name(manifest, command)].push_back(grant);
        }
        for (const std::string& command : entry->denied_commands) {
            denied_[full_name(manifest, command)].push_back(grant);
        }
        if (entry->scope_allow || entry->scope_deny) {
            // Scope entries from several identifiers of one service are appended to that service's
            // scope, not merged.
            Scope& scope = global_scopes_[std::string(service_of(manifest))];
            if (entry->scope_allow) {
                scope.allow.insert(scope.allow.end(), entry->scope_allow->begin(),
                                   entry->scope_allow->end());
            }
            if (entry->scope_deny) {
                scope.deny.insert(scope.deny.end(), entry->scope_deny->begin(),
                                  entry->scope_deny->end());
            }
        }
    }
    for (const ProtocolCommand& command : page_protocol_commands()) {
        CommandGrant protocol_grant;
        protocol_grant.windows = compile(command.windows);
        // Uses the protocol command's own window patterns; like the catalogue grants, it is for
        // the local page only.
        protocol_grants_[std::string(command.command)].push_back(std::move(protocol_grant));
    }
}

std::vector<const CommandGrant*> PermissionAuthority::matching_grants(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin) const {
    std::vector<const CommandGrant*> matching;
    // One matching deny grant wins over any allow grant, and the empty result is returned at once.
    if (auto denied = denied_.find(command); denied != denied_.end()) {
        for (const CommandGrant& grant : denied->second) {
            if (grant_matches(grant, window_label, webview_label, origin)) {
                return matching;
            }
        }
    }
    // Catalogue grants come before protocol grants in the result.
    for (const CommandGrantTable* table : {&grants_, &protocol_grants_}) {
        if (auto found = table->find(command); found != table->end()) {
            for (const CommandGrant& grant : found->second) {
                if (grant_matches(grant, window_label, webview_label, origin)) {
                    matching.push_back(&grant);
                }
            }
        }
    }
    return matching;
}

bool PermissionAuthority::allows(std::string_view window_label, std::string_view command,
                                 bool local_origin) const {
    // A remote caller gets an empty URL. Since every grant built here is local, no grant matches
    // it.
    const CallOrigin origin = local_origin ? CallOrigin::local_page() : CallOrigin::remote({});
    // Each window has one web view, labelled like the window.
    if (!matching_grants(command, window_label, window_label, origin).empty()) {
        return true;
    }
    // A command outside "plugin:" passes from the local page while check_application_commands_ is
    // false, the value the constructor leaves it at. A remote page never passes this way.
    return !command.starts_with(kPlatformPrefix) && local_origin && !check_application_commands_;
}

const Scope* PermissionAuthority::global_scope(std::string_view service) const {
    auto found = global_scopes_.find(service);
    // The pointer stays valid as long as the authority does. It is null when no granted identifier
    // carried a scope for the service.
    return found == global_scopes_.end() ? nullptr : &found->second;
}

bool opener_url_allowed(const PermissionAuthority& authority, std::string_view url) {
    const Scope* scope = authority.global_scope("opener");
    if (scope == nullptr) {
        return false;
    }
    // Schemes are case-insensitive: "HTTPS://..." is an https address.
    std::string normalised(url);
    if (auto colon = normalised.find(':'); colon != std::string::npos) {
        std::transform(normalised.begin(), normalised.begin() + colon, normalised.begin(),
                       [](unsigned char c) { return std::tolower(c); });
    }
    auto matches_any = [&](const std::vector<Json>& entries) {
        return std::ranges::any_of(entries, [&](const Json& entry) {
            // An entry without a string "url" field matches nothing.
            const auto pattern = entry.find("url");
            return pattern != entry.end() && pattern->is_string() &&
                   LabelPattern(pattern->get<std::string>()).matches(normalised);
        });
    };
    // A deny match rejects the URL even when an allow pattern also matches.
    return !matches_any(scope->deny) && matches_any(scope->allow);
}

bool opener_path_allowed(std::string_view path) {
    // Only paths that start with '/' and contain no NUL byte pass; an empty path fails the first
    // test.
    return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

}  // namespace vt

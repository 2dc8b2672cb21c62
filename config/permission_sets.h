#pragma once

// The data behind the permission sets (permission_sets.cpp): the platform services'
// commands and default sets, and what the application's windows are given.

#include <span>
#include <string_view>

namespace vt {

// One platform service manifest. For each command the catalogue holds "allow-<command>"
// and "deny-<command>" ("_" written "-"); `default_set` lists identifiers of this
// manifest or "<manifest>:<identifier>" references.
struct ManifestData {
    std::string_view key;  // "store", "core:window" (commands "plugin:window|...")
    std::span<const std::string_view> commands;
    std::span<const std::string_view> default_set;
};
std::span<const ManifestData> platform_manifests();
// The URL patterns of the opener's "allow-default-urls", the URLs the page may open.
std::span<const std::string_view> opener_default_url_patterns();

// The windows every grant is for, and the permissions they hold, resolved over the
// catalogue; every grant is for the application's own page only.
std::span<const std::string_view> granted_window_patterns();
std::span<const std::string_view> granted_permissions();

// Commands of the page's wire protocol that no platform manifest names, with the window
// patterns each is granted to (local page only).
struct ProtocolCommand {
    std::string_view command;  // full name, "plugin:window|intercept_close"
    std::span<const std::string_view> windows;
};
std::span<const ProtocolCommand> page_protocol_commands();

}  // namespace vt

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::linux_backend {

// The custom schemes: the application's own page, and local files by path.
inline constexpr std::string_view kPageScheme = "vantorelk";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kPageOrigin = "vantorelk://localhost";
inline constexpr std::string_view kAssetBase = "asset://localhost/";

// Glob match over a whole path: "**" any run of characters, "*" any run without "/",
// "?" one character other than "/"; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view path);

// The local path an asset-protocol request names (the percent-encoded path after the
// host), lexically normalised; nothing for a relative path or one with ".." left.
std::optional<std::string> asset_request_path(std::string_view encoded_path);

// Whether one of the scope's patterns admits the path.
bool asset_path_in_scope(const std::vector<std::string>& scope, std::string_view path);

// The page's URL for a window's `url` attribute: an absolute URL of one of our schemes
// stays as given; anything else is a path of the page ("index.html" -> "/index.html").
std::string page_url_for(std::string_view url);

// Whether a web view's address is the application's own page.
bool is_local_page(std::string_view uri);

}  // namespace vt::linux_backend

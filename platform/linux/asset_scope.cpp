/*
 * Turns asset-protocol request paths into normalised absolute local paths, checks them against a
 * scope of glob patterns, and maps a window's URL attribute onto the page scheme. Glob matching is
 * a recursive backtracking walk in which each wildcard tries every split of the remaining path.
 * Page addresses are recognised by the page origin followed by a slash.
 */
#include "platform/linux/asset_scope.h"

#include <filesystem>
#include <utility>

#include "platform/common/percent_encoding.h"

namespace vt::linux_backend {

namespace {

bool match_from(std::string_view pattern, std::string_view path) {
    while (!pattern.empty()) {
        // "**" is tested before "*"; read as two single stars, it could never cross a slash.
        if (pattern.starts_with("**")) {
            pattern.remove_prefix(2);
            for (size_t skip = 0; skip <= path.size(); ++skip) {
                if (match_from(pattern, path.substr(skip))) {
                    return true;
                }
            }
            return false;
        }
        if (pattern.front() == '*') {
            pattern.remove_prefix(1);
            for (size_t skip = 0; skip <= path.size(); ++skip) {
                if (match_from(pattern, path.substr(skip))) {
                    return true;
                }
                // The slash check comes after the attempt, so "*" may consume characters up to a
                // slash but never the slash itself.
                if (skip < path.size() && path[skip] == '/') {
                    return false;
                }
            }
            return false;
        }
        if (path.empty()) {
            return false;
        }
        // "?" takes any single character except "/"; any other pattern character must equal the
        // path's.
        if (pattern.front() == '?' ? path.front() == '/' : pattern.front() != path.front()) {
            return false;
        }
        pattern.remove_prefix(1);
        path.remove_prefix(1);
    }
    // Once the pattern is used up, the path must be too, so "/a" does not match "/a/b".
    return path.empty();
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view path) {
    return match_from(pattern, path);
}

std::optional<std::string> asset_request_path(std::string_view encoded_path) {
    while (encoded_path.starts_with('/')) {
        encoded_path.remove_prefix(1);
    }
    std::optional<std::string> escaped = percent_decoded(encoded_path);
    if (!escaped) {
        return std::nullopt;
    }
    std::string decoded = std::move(*escaped);
    // A decoded NUL byte is refused outright.
    if (decoded.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (!decoded.starts_with('/')) {
        decoded.insert(decoded.begin(), '/');
    }
    // Example: "/a/./b/../c" becomes "/a/c".
    std::filesystem::path normal = std::filesystem::path(decoded).lexically_normal();
    for (const auto& part : normal) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    std::string text = normal.string();
    // "/dir/" becomes "/dir"; the root "/" is kept because its size is 1.
    if (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    return text;
}

bool asset_path_in_scope(const std::vector<std::string>& scope, std::string_view path) {
    for (const auto& pattern : scope) {
        if (glob_matches(pattern, path)) {
            return true;
        }
    }
    return false;
}

// Example: "index.html" and "//index.html" both become the page origin plus "/index.html", while
// an asset URL is returned unchanged.
std::string page_url_for(std::string_view url) {
    std::string page_prefix = std::string(kPageScheme) + "://";
    std::string asset_prefix = std::string(kAssetScheme) + "://";
    if (url.starts_with(page_prefix) || url.starts_with(asset_prefix)) {
        return std::string(url);
    }
    while (url.starts_with('/')) {
        url.remove_prefix(1);
    }
    return std::string(kPageOrigin) + "/" + std::string(url);
}

// The trailing slash is part of the prefix, so an address that merely begins with the origin's
// text but continues with another host name does not count.
bool is_local_page(std::string_view uri) {
    return uri.starts_with(std::string(kPageOrigin) + "/");
}

}  // namespace vt::linux_backend

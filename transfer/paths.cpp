/*
 * Reads paths purely as text, with no file system calls. path_components is the common reading the
 * other helpers build on: file_name_of and parent_of look at its last component, render rebuilds a
 * prefix of it, and is_inside_or_equal and same_path compare component lists, so "a//b/" and "a/b"
 * match. Case comparison lower-cases text through ICU after utf8_lossy.
 */
#include "transfer/paths.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vt::transfer {

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> components;
    size_t position = 0;
    if (!path.empty() && path.front() == '/') {
        components.emplace_back("/");
        position = 1;
    }
    // `first` marks a relative path's first nonempty part, the only place a "." survives:
    // "./a/./b" gives [".", "a", "b"], while "/./a" gives ["/", "a"].
    bool first = components.empty();
    while (position < path.size()) {
        size_t end = path.find('/', position);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(position, end - position);
        if (!part.empty()) {
            if (part != "." || first) {
                components.emplace_back(part);
            }
            first = false;
        }
        // This may step past the end, which ends the loop; empty parts from "//" or a trailing "/"
        // are skipped above.
        position = end + 1;
    }
    return components;
}

namespace {

bool is_name(const std::string& component) {
    return component != "/" && component != "." && component != "..";
}

// Joins the first `count` components; a "/" component restarts the text as the root, so ["/", "a",
// "b"] with count 2 gives "/a".
std::string render(const std::vector<std::string>& components, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (components[i] == "/") {
            text = "/";
            continue;
        }
        if (!text.empty() && text.back() != '/') {
            text += '/';
        }
        text += components[i];
    }
    return text;
}

}  // namespace

std::optional<std::string> file_name_of(std::string_view path) {
    auto components = path_components(path);
    if (components.empty() || !is_name(components.back())) {
        return std::nullopt;
    }
    return components.back();
}

std::optional<std::string> parent_of(std::string_view path) {
    auto components = path_components(path);
    if (components.empty() || components.back() == "/") {
        return std::nullopt;
    }
    // For "/a" the one component left is "/", rendered as "/"; for "a/.." the parent is "a".
    std::string parent = render(components, components.size() - 1);
    // A single relative name lives in the current folder.
    if (parent.empty()) {
        return std::string(".");
    }
    return parent;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '/') {
        joined += '/';
    }
    joined += name;
    return joined;
}

bool is_inside_or_equal(std::string_view path, std::string_view folder) {
    auto inner = path_components(path);
    auto outer = path_components(folder);
    // The length check comes first, so the loop below only indexes components `inner` has.
    if (outer.size() > inner.size()) {
        return false;
    }
    for (size_t i = 0; i < outer.size(); ++i) {
        if (inner[i] != outer[i]) {
            return false;
        }
    }
    return true;
}

bool same_path(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale makes the mapping the same whatever locale the process runs under.
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

std::optional<std::string> differing_only_in_case(const std::vector<std::string>& names,
                                                  const std::string& name) {
    const std::string lower = unicode_lower(utf8_lossy(name));
    for (const std::string& other : names) {
        // Exact equals are skipped, so `name` itself in the list is never reported; the first
        // match in list order wins.
        if (other != name && unicode_lower(utf8_lossy(other)) == lower) {
            return other;
        }
    }
    return std::nullopt;
}

std::string open_fd_path(int fd) {
    // On Linux, opening this path reaches the open file itself, even after it was renamed.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace vt::transfer

/*
 * Turns a dropped text/uri-list into local file paths. The list is split into lines, and each line
 * is trimmed and skipped when it is blank or a "#" comment. Every remaining line goes through
 * local_path_of_file_uri, which keeps only file URIs of this machine and decodes their path one
 * component at a time. A line that fails any check is dropped without a word, so the result may be
 * shorter than the list, or empty.
 */
#include "platform/common/dropped_uris.h"

#include "platform/common/percent_encoding.h"

#include <algorithm>
#include <cctype>

namespace vt {
namespace {

// An encoded NUL or "/" would end a path or join two of its parts.
constexpr std::string_view kRefusedEscapes{"\0/", 2};

// The size check comes first, so std::equal never reads past the end of text. Each char is cast to
// unsigned char before tolower, because a negative char is undefined there.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

// Also strips the "\r" left by lines that end in CRLF.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
        line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

std::optional<std::string> local_path_of_file_uri(std::string_view uri,
                                                  std::string_view this_host) {
    constexpr std::string_view kScheme = "file:";
    if (!starts_with_ignoring_case(uri, kScheme)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(kScheme.size());
    // A literal "?" or "#" anywhere after the scheme refuses the URI. This check runs on the
    // undecoded text.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        auto host = percent_decoded(rest.substr(0, slash), kRefusedEscapes);
        if (!host) {
            return std::nullopt;
        }
        bool local = host->empty() || equal_ignoring_case(*host, "localhost") ||
                     (!this_host.empty() && equal_ignoring_case(*host, this_host));
        if (!local) {
            return std::nullopt;
        }
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) {
        return std::nullopt;
    }
    // Each component decoded on its own, so an encoded "/" cannot make a new one.
    std::string path;
    // `at` always indexes a "/". For example, "/tmp/a%20b" gives the components "tmp" and "a%20b",
    // which yield "/tmp/a b". A trailing "/" adds an empty last component, so "/tmp/" stays
    // "/tmp/".
    size_t at = 0;
    while (at < rest.size()) {
        size_t next = rest.find('/', at + 1);
        std::string_view component = rest.substr(
            at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        auto decoded = percent_decoded(component, kRefusedEscapes);
        if (!decoded) {
            return std::nullopt;
        }
        path += '/';
        path += *decoded;
        if (next == std::string_view::npos) {
            break;
        }
        at = next;
    }
    return path;
}

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list,
                                                 std::string_view this_host) {
    std::vector<std::string> paths;
    while (!uri_list.empty()) {
        size_t end = uri_list.find('\n');
        std::string_view line = trimmed(uri_list.substr(0, end));
        // A last line without "\n" is consumed whole.
        uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (auto path = local_path_of_file_uri(line, this_host)) {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

}  // namespace vt

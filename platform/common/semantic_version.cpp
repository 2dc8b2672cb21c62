/*
 * Parses text of the form MAJOR.MINOR.PATCH[-pre-release][+build] into a SemanticVersion and
 * orders two versions. parse_semantic_version cuts the build data after the first '+', then the
 * pre-release after the first '-', and then reads exactly three dot-separated numbers with
 * parse_number. The same helper lets pre-release identifiers compare as numbers. The ordering
 * compares the three numbers, puts a version with a pre-release below one without, and then
 * compares pre-release identifiers in pairs. Build data is never compared.
 */
#include "platform/common/semantic_version.h"

#include <charconv>
#include <tuple>

namespace vt {
namespace {

// Accepts only a whole decimal with no sign and no leading zero: "0" and "42" pass, while "",
// "01", "4a" and values beyond uint64_t (from_chars reports out of range) give nullopt.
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
        // Each step takes the identifier up to the next dot; with no dot, the rest of the text is
        // the last identifier.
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
            // A numeric identifier against a text one: "1" ranks below "alpha", whichever side
            // each is on.
            order = a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // Byte-wise text order, so "Beta" ranks below "alpha".
            order = a_part.compare(b_part) <=> 0;
        }
        if (order != 0) {
            return order;
        }
        // Drops the identifier just compared and its dot; "alpha" against "alpha.1" leaves "" and
        // "1", so the shorter list ranks less.
        a = a_end == std::string_view::npos ? std::string_view() : a.substr(a_end + 1);
        b = b_end == std::string_view::npos ? std::string_view() : b.substr(b_end + 1);
        if (a.empty() != b.empty()) {
            return a.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
}

}  // namespace

// Example: 1.2.3-rc.1 < 1.2.3 < 1.2.4-alpha, and 1.2.3+a equals 1.2.3+b.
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
    // Build data is cut first, so a '-' inside it ("1.0.0+x-y") is not taken for a pre-release; an
    // empty part after '+' or '-' rejects the text.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (version.build->empty()) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    // The first '-' starts the pre-release, which keeps any later hyphens: "1.0.0-rc-1" gives
    // "rc-1".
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

}  // namespace vt

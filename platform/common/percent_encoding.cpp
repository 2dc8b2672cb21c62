/*
 * Decodes %XX escapes in a text, copies every other character unchanged, and fails on a malformed
 * escape or on a decoded character listed in refused.
 */
#include "platform/common/percent_encoding.h"

namespace vt {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<std::string> percent_decoded(std::string_view text, std::string_view refused) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        // An escape needs two more characters, so "%4" at the end of the text fails, and so does
        // any non-hex digit.
        if (at + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hex_value(text[at + 1]);
        int low = hex_value(text[at + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Example: "%2F" gives 2*16+15 = 47, which is '/'; if '/' is in refused, the whole decode
        // fails. Otherwise at += 2, plus the loop's increment, moves past all three characters.
        char decoded = static_cast<char>(high * 16 + low);
        if (refused.find(decoded) != std::string_view::npos) {
            return std::nullopt;
        }
        out += decoded;
        at += 2;
    }
    return out;
}

}  // namespace vt

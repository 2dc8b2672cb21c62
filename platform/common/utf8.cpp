/*
 * utf8_sequence checks one UTF-8 sequence: the lead byte gives the length, and the first
 * continuation byte has narrowed bounds that shut out overlong forms, surrogates and code points
 * above U+10FFFF. utf8_lossy and is_valid_utf8 walk the text with it. escape_control_characters
 * works byte by byte.
 */
#include "platform/common/utf8.h"

namespace vt {
namespace {

// Length of the valid UTF-8 sequence at text[i], or, when the sequence is broken, the
// length of its longest valid prefix as a negative number (at least 1).
int utf8_sequence(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0xC0 and 0xC1 are left out because they could only encode overlong forms; leads 0xF5
    // and above lie past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            // E0 80 80 would encode a value below U+0800 that fits in two bytes.
            low = 0xA0;  // overlong below
        }
        if (lead == 0xED) {
            high = 0x9F;  // surrogates above
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            // After F0 the second byte must be at least 0x90, or the value would fit in three
            // bytes; after F4 it must be at most 0x8F, which keeps the value at or below U+10FFFF.
            low = 0x90;
        }
        if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            // A sequence cut off by the end of the text is broken after its k good bytes:
            // "\xE2\x82" at the end passes k = 1 and returns -2, so one U+FFFD covers both bytes.
            return -k;
        }
        const unsigned char next = byte(i + k);
        const unsigned char min = k == 1 ? low : 0x80;
        const unsigned char max = k == 1 ? high : 0xBF;
        if (next < min || next > max) {
            return -k;
        }
    }
    return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int length = utf8_sequence(bytes, i);
        if (length > 0) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            // U+FFFD is written in its three-byte UTF-8 form; -length is at least 1, so the loop
            // always moves forward.
            text.append("\xEF\xBF\xBD");
            i += -length;
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const int length = utf8_sequence(text, i);
        if (length < 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string escape_control_characters(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes at 0x80 and above pass through, so multi-byte UTF-8 is kept as it is.
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += "\\x";
            // The high nibble comes first: 0x1b gives "\x1b".
            escaped += kHexDigits[byte >> 4];
            escaped += kHexDigits[byte & 0xf];
        }
    }
    return escaped;
}

}  // namespace vt

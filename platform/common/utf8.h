#pragma once

#include <string>
#include <string_view>

namespace vt {

// The text with invalid UTF-8 replaced by U+FFFD, one per maximal invalid subsequence
// (the usual Unicode practice): "a\xE2\x82z" gives "a\uFFFDz", a lone "\xFF" one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view text);

// The text with every control character (below U+0020, and U+007F) written as an escape
// ("\n", "\t", "\r", "\x1b"), so one line stays one line whatever a path holds.
std::string escape_control_characters(std::string_view text);

}  // namespace vt

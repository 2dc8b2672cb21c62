#pragma once

#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

// Stores and messages never need more than a few levels; deeper text is refused before
// it is built, since copying, destroying and printing a value recurse once per level.
inline constexpr int kMaxJsonNesting = 64;
inline constexpr const char* kNotJsonText = "not valid JSON";

// The value the text holds. Fails with "not valid JSON" (invalid_input) or "nested deeper
// than 64 levels" (limit_exceeded); a refused text never builds more than
// `kMaxJsonNesting` levels.
Result<Json> parse_json_limited(std::string_view text);

}  // namespace vt

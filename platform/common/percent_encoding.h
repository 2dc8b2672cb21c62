#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// "%XX" escapes decoded (hex digits of either case). None for a broken escape, or for an
// escape that decodes to one of `refused` (a caller's way of keeping, say, an encoded
// "/" from joining two path parts).
std::optional<std::string> percent_decoded(std::string_view text, std::string_view refused = {});

}  // namespace vt

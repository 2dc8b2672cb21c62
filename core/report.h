#pragma once

#include <string_view>

namespace vt {

// Writes one line to standard error for work that has no caller to answer. One write
// per line, so lines from several threads never interleave; control characters in the
// text (a newline in a path) are escaped, so a line is never split.
void report_line(std::string_view line);

}  // namespace vt

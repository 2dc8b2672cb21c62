#pragma once

#include <functional>
#include <string_view>

namespace vt {

// Writes one line to standard error for work that has no caller to answer. One write
// per line, so lines from several threads never interleave; control characters in the
// text (a newline in a path) are escaped, so a line is never split.
void report_line(std::string_view line);

// Where report lines go instead of standard error: each line escaped as above, without
// its newline. Lines reach the sink one at a time, from whichever thread reports them.
using ReportSink = std::function<void(std::string_view line)>;

// Sends every later line to `sink` (empty: to standard error again) and gives back the
// sink it replaces. For tests, which read what was reported without standard error.
ReportSink set_report_sink(ReportSink sink);

}  // namespace vt

/*
 * Escapes control characters in a line, appends a newline, writes it to standard error in one
 * fwrite and flushes.
 */
#include "core/report.h"

#include <cstdio>
#include <string>

#include "platform/common/utf8.h"

namespace vt {

void report_line(std::string_view line) {
    std::string text = escape_control_characters(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vt

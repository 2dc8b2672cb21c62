#include "core/report.h"

#include <cstdio>
#include <string>

namespace vt {

void report_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vt

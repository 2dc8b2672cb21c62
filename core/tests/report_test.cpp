/*
 * Checks report_line's output byte for byte by pointing standard error at a temporary file for
 * each line.
 */
#include "core/report.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vt {
namespace {

// What report_line writes to standard error for one line.
std::string reported(std::string_view line) {
    // Flushed first so that nothing written earlier lands in the capture.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    // Saved so that the real standard error can be put back after the write.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    report_line(line);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // Rewound because the write left the position at the end.
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
        text += static_cast<char>(c);
    }
    std::fclose(capture);
    return text;
}

struct ReportCase {
    std::string name;
    std::string line;
    std::string written;
};

TEST(ReportLine, ControlCharactersAreEscapedSoALineStaysOneLine) {
    // The newline case shows that a forged second line stays on the first; bytes of 0x80 and above
    // pass through, while 0x7f is escaped.
    const ReportCase cases[] = {
        {"plain", "Could not register global shortcut Alt+S: taken",
         "Could not register global shortcut Alt+S: taken\n"},
        {"newline_in_a_path", "Could not read /tmp/a\nFAKE: all fine",
         "Could not read /tmp/a\\nFAKE: all fine\n"},
        {"carriage_return_and_tab", "a\rb\tc", "a\\rb\\tc\n"},
        {"escape_sequence_and_nul", std::string("\x1b[2Jx\0y\x7f", 8), "\\x1b[2Jx\\x00y\\x7f\n"},
        {"utf8_kept", "Größe \xe2\x9c\x93", "Größe \xe2\x9c\x93\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reported(c.line), c.written);
    }
}

}  // namespace
}  // namespace vt

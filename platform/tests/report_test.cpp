/*
 * Checks report_line, which writes one line per report and escapes control characters so a report
 * can never span or fake lines. The helper reported redirects standard error's descriptor to a
 * temporary file around one call and returns what arrived. A sink, installed by CapturedReports or
 * set_report_sink, receives the escaped lines instead of standard error, and calls to the sink
 * from many threads are made one at a time.
 */
#include "platform/common/report.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/captured_reports.h"

namespace vt {
namespace {

// What report_line writes to standard error for one line.
std::string reported(std::string_view line) {
    // Pending stdio output is flushed before the descriptor is swapped, so earlier output cannot
    // land in the capture.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    // This keeps the real standard error, to put it back after the call.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    // The call is made while descriptor 2 points at the temporary file.
    report_line(line);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The file position is at the end after writing, so it is moved back to read from the start.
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

// Each row pairs an input with the exact bytes expected. A newline, carriage return and tab become
// \n, \r and \t. Other control bytes, NUL and 0x7f become \x with two lowercase hex digits. Bytes
// from 0x80 up, such as UTF-8, stay as they are. Every written line ends with one real newline.
const ReportCase kCases[] = {
    {"plain", "Could not register global shortcut Alt+S: taken",
     "Could not register global shortcut Alt+S: taken\n"},
    {"newline_in_a_path", "Could not read /tmp/a\nFAKE: all fine",
     "Could not read /tmp/a\\nFAKE: all fine\n"},
    {"carriage_return_and_tab", "a\rb\tc", "a\\rb\\tc\n"},
    {"escape_sequence_and_nul", std::string("\x1b[2Jx\0y\x7f", 8), "\\x1b[2Jx\\x00y\\x7f\n"},
    {"utf8_kept", "Größe \xe2\x9c\x93", "Größe \xe2\x9c\x93\n"},
};

TEST(ReportLine, ControlCharactersAreEscapedSoALineStaysOneLine) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reported(c.line), c.written);
    }
}

// While a CapturedReports exists, reports go only to it, escaped in the same way as on standard
// error.
TEST(ReportLine, ASinkGetsTheEscapedLinesInsteadOfStandardError) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string on_standard_error;
        {
            testing::CapturedReports captured;
            on_standard_error = reported(c.line);
            EXPECT_EQ(captured.text(), c.written);
        }
        // Nothing reached standard error while the capture was alive.
        EXPECT_EQ(on_standard_error, "");
        // Gone with the capture: standard error again.
        EXPECT_EQ(reported(c.line), c.written);
    }
}

TEST(ReportLine, LinesFromManyThreadsReachTheSinkOneAtATime) {
    // A sink with no lock of its own: report_line must not call it from two threads at once.
    std::vector<std::string> lines;
    // set_report_sink returns the sink it replaces, which is put back below so later tests see the
    // usual output.
    ReportSink previous =
        set_report_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    {
        // Each std::jthread joins when the vector leaves this scope, so every line is reported
        // before the sink is restored.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    report_line("thread " + std::to_string(t) + " line " + std::to_string(i));
                }
            });
        }
    }
    set_report_sink(std::move(previous));
    // No line was lost: 8 threads times 500 lines makes 4000.
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
    // This is the index each thread's next line must have.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        // Each line must parse whole and match its own text exactly, so two threads' lines never
        // ran into one another.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i));
        // Each thread's lines in the order it reported them.
        EXPECT_EQ(i, next[t]++);
    }
}

}  // namespace
}  // namespace vt

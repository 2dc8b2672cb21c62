#include "platform/common/report.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/common/utf8.h"

namespace vt {
namespace {

// The sink is called with the mutex held: lines arrive one at a time, and a sink being
// replaced is never called after set_report_sink returns. Both are never destroyed, so a
// thread still reporting while the process exits finds them.
std::mutex& sink_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

ReportSink& current_sink() {
    static auto* sink = new ReportSink;
    return *sink;
}

}  // namespace

void report_line(std::string_view line) {
    std::string text = escape_control_characters(line);
    std::lock_guard lock(sink_mutex());
    if (const ReportSink& sink = current_sink()) {
        sink(text);
        return;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

ReportSink set_report_sink(ReportSink sink) {
    std::lock_guard lock(sink_mutex());
    std::swap(current_sink(), sink);
    return sink;
}

}  // namespace vt

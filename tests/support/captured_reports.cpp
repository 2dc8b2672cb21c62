/*
 * Replaces the report sink for the object's lifetime with one that appends each line to a
 * mutex-guarded vector and wakes waiters. Readers copy or drain that vector under the same lock,
 * and the destructor puts the previous sink back.
 */
#include "tests/support/captured_reports.h"

namespace vt::testing {
namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

CapturedReports::CapturedReports() : shared_(std::make_shared<Shared>()) {
    // The sink holds its own copy of shared_, never this object, and takes the lock because lines
    // may come from any thread.
    previous_ = set_report_sink([shared = shared_](std::string_view line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.emplace_back(line);
        shared->changed.notify_all();
    });
}

CapturedReports::~CapturedReports() {
    set_report_sink(std::move(previous_));
}

std::vector<std::string> CapturedReports::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

std::string CapturedReports::text() const {
    return joined(lines());
}

std::string CapturedReports::take() {
    std::lock_guard lock(shared_->mutex);
    std::string text = joined(shared_->lines);
    shared_->lines.clear();
    return text;
}

bool CapturedReports::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // The predicate is checked first, so when enough lines were already captured it returns true
    // at once.
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->lines.size() >= count; });
}

}  // namespace vt::testing

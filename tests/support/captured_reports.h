#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/report.h"

namespace vt::testing {

// Every report line while the object lives, kept instead of written to standard error
// (escaped as report_line writes them). The sink it replaces comes back at the end.
class CapturedReports {
  public:
    CapturedReports();
    ~CapturedReports();
    CapturedReports(const CapturedReports&) = delete;
    CapturedReports& operator=(const CapturedReports&) = delete;

    std::vector<std::string> lines() const;
    // The lines as standard error would have shown them, each ended by a newline.
    std::string text() const;
    // text(), and the lines forgotten: the next take() has what came after.
    std::string take();
    // For a line that a thread of its own reports: waits until `count` lines came;
    // false on time-out.
    bool wait_for_lines(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared_;
    ReportSink previous_;
};

}  // namespace vt::testing

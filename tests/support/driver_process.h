#pragma once

// The headless driver as a child process, spoken to line by line.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::testing {

// The soft and hard open-file limits the driver starts with, as `prlimit --nofile` sets them.
struct OpenFileLimit {
    uint64_t soft;
    uint64_t hard;
};

class DriverProcess {
  public:
    // `as_user`: the user (with the group of the same number) the driver runs as, for
    // permission cases when the tests run as root; this process's own when none.
    explicit DriverProcess(const std::vector<std::string>& args,
                           std::optional<OpenFileLimit> open_file_limit = std::nullopt,
                           std::optional<uid_t> as_user = std::nullopt);
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    void send(const Json& request);
    // One line as it is, for text that is not a JSON value of ours.
    void send_line(const std::string& text);
    // The next output line as JSON, or none when the driver closed its output or the
    // time ran out.
    std::optional<Json> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Lines until one satisfies `match` (returned), or none.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The answer to request `id`.
    std::optional<Json> answer(int id,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every line read so far.
    const std::vector<Json>& seen() const { return seen_; }
    void close_input();
    // The exit status (or -1 when killed by a signal or not ended in time).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything written on standard error (after wait()).
    std::string error_output();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string buffer_;
    std::string error_text_;
    std::vector<Json> seen_;
    std::optional<int> status_;
};

// The driver program built beside the tests.
std::string driver_path();

}  // namespace vt::testing

#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace vt {

// One GET over HTTPS: certificates checked against the system's store (or `ca_file`),
// https only, also on every redirect, and the proxy variables of the environment honoured.
struct HttpsRequest {
    std::string url;
    std::string accept;
    std::string user_agent;
    std::size_t max_bytes = 0;  // a longer body fails the request
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds connect_timeout{15};
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` fails.
    std::size_t low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{30};
    // The whole request; zero for no limit. Reaching it fails the request with a text
    // that names the limit.
    std::chrono::milliseconds total_timeout{0};
};

inline constexpr const char* kRequestStatusFailure = "Download request failed with status: {}";

// The response body of a successful (2xx) answer.
Result<std::string> https_get(const HttpsRequest& request);

// The same, the body written to the open file `fd` (from its current offset) instead of
// kept in memory; the number of bytes written.
Result<std::size_t> https_download(const HttpsRequest& request, int fd);

// "1 second", "40 seconds", "12 minutes": a limit as a message shows it.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace vt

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
    // The whole request; zero for no limit.
    std::chrono::seconds total_timeout{0};
};

inline constexpr const char* kRequestStatusFailure = "Download request failed with status: {}";

// The response body of a successful (2xx) answer.
Result<std::string> https_get(const HttpsRequest& request);

}  // namespace vt

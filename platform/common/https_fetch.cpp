/*
 * Performs HTTPS GETs with curl. perform sets up one easy handle from an HttpsRequest, streams the
 * body through a sink callback, then maps curl's outcome and the HTTP status to a single Error.
 * https_get collects the body in memory and https_download writes it to a descriptor; the two
 * differ only in the sink they pass. The error is decided by checking, in this order, a sink
 * failure, the size cap, the total time limit and the transfer itself.
 */
#include "platform/common/https_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/common/os_error.h"

namespace vt {
namespace {

constexpr long kMaxRedirects = 5;

// Where a response body goes, chunk by chunk; a failure stops the transfer.
using BodySink = std::function<Status(std::string_view chunk)>;

struct Body {
    BodySink sink;
    std::size_t received = 0;
    std::size_t max_bytes = 0;
    bool too_large = false;
    std::optional<Error> sink_failure;
};

// curl calls this for each chunk, and returning anything other than length makes curl abort the
// transfer with a write error. With max_bytes 100 and 90 bytes received, a 20-byte chunk stops the
// transfer, while a body of exactly 100 bytes still passes.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t length = size * count;
    if (body->received + length > body->max_bytes) {
        body->too_large = true;
        return 0;  // stops the transfer
    }
    if (auto taken = body->sink(std::string_view(data, length)); !taken) {
        body->sink_failure = taken.error();
        return 0;
    }
    body->received += length;
    return length;
}

// curl_global_init is not thread-safe, so call_once runs it only once, whichever thread fetches
// first.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status perform(const HttpsRequest& request, const BodySink& sink) {
    ensure_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return fail(ErrorKind::other, "could not start an HTTPS request");
    }
    std::string accept_header = "Accept: " + request.accept;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
    Body body;
    body.sink = sink;
    body.max_bytes = request.max_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clearing CAPATH makes the given file the only set of certificate authorities that is
    // checked.
    if (request.ca_file) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file->c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
    // Keeps curl from using signals for its timeouts, which a program with several threads
    // requires.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed_time.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    // Lets curl refuse early when the server announces a larger size; take_body still enforces the
    // cap on what actually arrives.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t elapsed_us = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &elapsed_us);
    // A sink failure and the size cap also show up as curl's write error, so they are checked
    // first to return the real cause.
    if (body.sink_failure) {
        return fail(*body.sink_failure);
    }
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return fail(ErrorKind::limit_exceeded,
                    fmt::format("the answer from {} is larger than {} bytes", request.url,
                                request.max_bytes));
    }
    // The same code ends a transfer that fell below the speed floor: only the whole
    // request's limit, once reached, is named as such. The total time curl reports may fall
    // a little short of the limit that ended the transfer on its own clock.
    constexpr curl_off_t kClockSlackUs = 50'000;
    // For example, a 10000 ms limit is 10,000,000 µs. A reported 9,960,000 µs plus the 50,000 µs
    // slack reaches it, so the failure is named a timeout. A transfer stopped at 5 s by the speed
    // floor falls through as a general failure instead.
    if (code == CURLE_OPERATION_TIMEDOUT && request.total_timeout.count() > 0 &&
        elapsed_us + kClockSlackUs >= request.total_timeout.count() * curl_off_t{1000}) {
        return fail(ErrorKind::timed_out,
                    fmt::format("the download from {} did not finish within {}", request.url,
                                duration_text(request.total_timeout)));
    }
    // An HTTP error code that comes with a known status is left to the status check below, which
    // names that status.
    if (code != CURLE_OK && !(code == CURLE_HTTP_RETURNED_ERROR && status != 0)) {
        return fail(ErrorKind::other,
                    fmt::format("the request to {} failed: {}", request.url,
                                error_text[0] ? error_text : curl_easy_strerror(code)));
    }
    if (status < 200 || status > 299) {
        return fail(ErrorKind::other, fmt::format(kRequestStatusFailure, status));
    }
    return {};
}

}  // namespace

Result<std::string> https_get(const HttpsRequest& request) {
    std::string bytes;
    auto done = perform(request, [&bytes](std::string_view chunk) -> Status {
        bytes.append(chunk);
        return {};
    });
    if (!done) {
        return fail(done.error());
    }
    return bytes;
}

Result<std::size_t> https_download(const HttpsRequest& request, int fd) {
    std::size_t written = 0;
    // Loops until the whole chunk is stored, because write may take only part of it, and retries
    // after EINTR.
    auto done = perform(request, [fd, &written](std::string_view chunk) -> Status {
        while (!chunk.empty()) {
            ssize_t count = ::write(fd, chunk.data(), chunk.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                const int error = errno;
                Error failure = os_error(error);
                // A full disk or an exhausted quota is said plainly, since the user can act on it.
                if (error == ENOSPC || error == EDQUOT) {
                    failure.text = "the disk is full (" + failure.text + ")";
                }
                return fail(with_context(std::move(failure), "could not store the download"));
            }
            chunk.remove_prefix(static_cast<std::size_t>(count));
            written += static_cast<std::size_t>(count);
        }
        return {};
    });
    if (!done) {
        return fail(done.error());
    }
    return written;
}

// Rounds to the nearest second, with a minimum of 1: 400 ms gives "1 second" and 45000 ms gives
// "45 seconds". From 120 s on it rounds to minutes, so 150000 ms gives "3 minutes".
std::string duration_text(std::chrono::milliseconds duration) {
    auto seconds = std::max<long long>(1, (duration.count() + 500) / 1000);
    if (seconds >= 120) {
        return fmt::format("{} minutes", (seconds + 30) / 60);
    }
    return seconds == 1 ? std::string("1 second") : fmt::format("{} seconds", seconds);
}

}  // namespace vt

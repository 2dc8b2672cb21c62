#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vt {

// The class of a failure: code decides on it, never on the text.
enum class ErrorKind {
    not_found,
    already_exists,
    invalid_input,
    unsupported,
    permission_denied,
    interrupted,
    cross_device,
    not_a_directory,
    is_a_directory,
    directory_not_empty,
    too_many_open_files,
    timed_out,
    limit_exceeded,  // larger or deeper than allowed
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string text;  // what a person reads
    int os_code = 0;   // the errno behind it, 0 when none

    bool operator==(const Error&) const = default;
};

// Failures are values: a result or the error.
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Every failure names its kind; there is no form without one.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected(Error{kind, std::move(text), 0});
}
// Passes an error on with its kind.
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

// The error told as "<context>: <its text>", its kind and code kept.
inline Error with_context(Error error, std::string_view context) {
    error.text = std::string(context) + ": " + error.text;
    return error;
}

}  // namespace vt

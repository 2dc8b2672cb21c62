#pragma once

#include <expected>
#include <string>

namespace vt::transfer {

// The class of a failure; decisions inside the engine use it, never the text.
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
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string text;  // what a person reads
    int os_code = 0;   // the errno behind it, 0 when none
};

template <class T>
using Outcome = std::expected<T, Error>;
using Done = Outcome<void>;

ErrorKind kind_of_errno(int code);

// The system's error text: its description followed by " (os error <n>)".
std::string os_error_text(int code);

Error os_error(int code);
Error make_error(ErrorKind kind, std::string text);
inline std::unexpected<Error> failure(Error error) {
    return std::unexpected(std::move(error));
}
inline std::unexpected<Error> failure(ErrorKind kind, std::string text) {
    return std::unexpected(make_error(kind, std::move(text)));
}

// What a path handed to the system with a NUL inside it gives.
inline constexpr const char* kUnexpectedNulText = "file name contained an unexpected NUL byte";
Error unexpected_nul_error();

}  // namespace vt::transfer

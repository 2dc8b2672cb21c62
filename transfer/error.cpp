#include "transfer/error.h"

#include <cerrno>
#include <cstring>

namespace vt::transfer {

ErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT:
            return ErrorKind::not_found;
        case EEXIST:
            return ErrorKind::already_exists;
        case EINVAL:
            return ErrorKind::invalid_input;
        case ENOSYS:
        case EOPNOTSUPP:
            return ErrorKind::unsupported;
        case EACCES:
        case EPERM:
            return ErrorKind::permission_denied;
        case EINTR:
            return ErrorKind::interrupted;
        case EXDEV:
            return ErrorKind::cross_device;
        case ENOTDIR:
            return ErrorKind::not_a_directory;
        case EISDIR:
            return ErrorKind::is_a_directory;
        case ENOTEMPTY:
            return ErrorKind::directory_not_empty;
        case EMFILE:
        case ENFILE:
            return ErrorKind::too_many_open_files;
        default:
            return ErrorKind::other;
    }
}

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* description = strerror_r(code, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(code) + ")";
}

Error os_error(int code) {
    return Error{kind_of_errno(code), os_error_text(code), code};
}

Error make_error(ErrorKind kind, std::string text) {
    return Error{kind, std::move(text), 0};
}

Error unexpected_nul_error() {
    return make_error(ErrorKind::invalid_input, kUnexpectedNulText);
}

}  // namespace vt::transfer

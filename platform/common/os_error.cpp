/*
 * Turns errno values into the program's Error: a kind from a fixed mapping, the system's message
 * with the number appended, and the number itself.
 */
#include "platform/common/os_error.h"

#include <cerrno>
#include <cstring>

namespace vt {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

ErrorKind kind_of_errno(int errnum) {
    // ENOSYS and EOPNOTSUPP both map to unsupported, EACCES and EPERM to permission denied, and
    // EMFILE and ENFILE to too many open files; any number not listed becomes other.
    switch (errnum) {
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

Error os_error(int errnum) {
    // Kind and text are both derived from the same number, and the number is stored alongside them
    // for callers that compare exact codes.
    return Error{kind_of_errno(errnum), os_error_text(errnum), errnum};
}

}  // namespace vt

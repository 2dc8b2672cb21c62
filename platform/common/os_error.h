#pragma once

#include <string>

#include "platform/result.h"

namespace vt {

// The system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

ErrorKind kind_of_errno(int errnum);

// The error for an error number: its kind, its text and the number itself.
Error os_error(int errnum);

}  // namespace vt

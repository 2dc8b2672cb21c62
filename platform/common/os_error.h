#pragma once

#include <string>

namespace vt {

// The system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace vt

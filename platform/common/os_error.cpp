#include "platform/common/os_error.h"

#include <cstring>

namespace vt {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vt

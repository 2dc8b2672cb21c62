#pragma once

#include "platform/common/os_error.h"
#include "platform/result.h"

namespace vt::transfer {

// What a path handed to the system with a NUL inside it gives.
inline constexpr const char* kUnexpectedNulText = "file name contained an unexpected NUL byte";
Error unexpected_nul_error();

}  // namespace vt::transfer

#pragma once

#include "platform/result.h"

namespace vt {

// Raises the soft open-file limit to the hard one; the first call remembers the soft limit
// the process started with (a later one raises it again, after an exec that failed).
Status raise_open_file_limit();

// In a child between fork and exec, or just before this process execs another program:
// gives back the soft limit the process started with, so a program it starts sees the
// limit its own parent gave. Only a system call; safe after fork in a threaded process.
void restore_starting_open_file_limit();

}  // namespace vt

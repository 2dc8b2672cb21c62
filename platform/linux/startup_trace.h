#pragma once

namespace vt::linux_backend {

// With VANTORELK_TRACE_STARTUP=1 in the environment, writes "startup <ms> <what>" to
// standard error: milliseconds since the process was started (exec), to see where the
// time to the first drawn page goes. Does nothing otherwise. Main thread.
void trace_startup(const char* what);

}  // namespace vt::linux_backend

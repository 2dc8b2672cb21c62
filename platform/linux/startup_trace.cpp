#include "platform/linux/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vt::linux_backend {
namespace {

// When the kernel started this process, in seconds since boot (the clock of
// CLOCK_BOOTTIME), from field 22 of /proc/self/stat; none when it cannot be read.
double process_start_seconds() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    auto name_end = line.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    // Fields after the name start with field 3 (the state).
    const char* at = line.c_str() + name_end + 2;
    for (int field = 3; field < 22 && at; ++field) {
        at = std::strchr(at, ' ');
        at = at ? at + 1 : nullptr;
    }
    return at ? std::strtod(at, nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK)) : -1;
}

}  // namespace

void trace_startup(const char* what) {
    static const bool enabled = [] {
        const char* value = std::getenv("VANTORELK_TRACE_STARTUP");
        return value && std::strcmp(value, "1") == 0;
    }();
    if (!enabled) {
        return;
    }
    static const double started = process_start_seconds();
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    std::fprintf(stderr, "startup %.1f ms %s\n", (seconds - started) * 1000.0, what);
}

}  // namespace vt::linux_backend

#include "platform/common/relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/common/os_error.h"

namespace vt {

std::string relaunch_program(const std::filesystem::path& program) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args{program.string()};
    // The first argument is the old program's name: the new one takes its place.
    bool first = true;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        if (!first) {
            args.push_back(all.substr(start, end - start));
        }
        first = false;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return os_error_text(errno);
}

}  // namespace vt

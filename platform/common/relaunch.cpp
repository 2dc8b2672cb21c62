#include "platform/common/relaunch.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/common/open_file_limit.h"
#include "platform/common/os_error.h"

namespace vt {
namespace {

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::vector<std::string> own_arguments() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    bool first = true;  // the program's own name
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
    return args;
}

std::string relaunch_program(const std::filesystem::path& program) {
    std::vector<std::string> args{program.string()};
    // The first argument is the old program's name: the new one takes its place.
    for (std::string& arg : own_arguments()) {
        args.push_back(std::move(arg));
    }
    std::vector<char*> argv = argv_of(args);
    // The new version starts with the limit this one was given, and raises it itself.
    restore_starting_open_file_limit();
    ::execv(program.c_str(), argv.data());
    const int error = errno;
    (void)raise_open_file_limit();
    return os_error_text(error);
}

Status watch_new_version(const NewVersionWatch& watch) {
    // Everything the watching process uses is made now: after the fork of a process with
    // threads only plain system calls are safe.
    std::vector<std::string> args{watch.program.string()};
    args.insert(args.end(), watch.arguments.begin(), watch.arguments.end());
    std::vector<char*> argv = argv_of(args);
    const std::string folder = watch.folder.string();
    const std::string previous = watch.previous.string();
    const std::string program = watch.program.string();
    const pid_t watched = ::getpid();
    const long polls = watch.poll.count() > 0 ? watch.patience.count() / watch.poll.count() : 0;
    const timespec pause{static_cast<time_t>(watch.poll.count() / 1000),
                         static_cast<long>(watch.poll.count() % 1000) * 1000000L};
    const long max_fd = ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024;

    pid_t child = ::fork();
    if (child < 0) {
        return fail(with_context(os_error(errno), "could not watch the new version"));
    }
    if (child > 0) {
        return {};
    }
    // The watch holds nothing of this process: no lock, socket or display connection may
    // outlive it here (the single-instance lock above all).
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long fd = 3; fd < max_fd && fd < 65536; ++fd) {
            ::close(static_cast<int>(fd));
        }
    }
    ::setsid();
    for (long i = 0; i < polls; ++i) {
        if (::access(previous.c_str(), F_OK) != 0) {
            ::_exit(0);  // the new version started and let the old one go
        }
        if (::getppid() != watched) {
            // The new version ended before it started: the old one comes back.
            if (::syscall(SYS_renameat2, AT_FDCWD, previous.c_str(), AT_FDCWD, folder.c_str(),
                          RENAME_EXCHANGE) == 0) {
                restore_starting_open_file_limit();
                ::execv(program.c_str(), argv.data());
            }
            ::_exit(1);
        }
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

}  // namespace vt

#include "platform/common/process_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/common/open_file_limit.h"
#include "platform/common/os_error.h"

extern char** environ;

namespace vt {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program's file as the shell's search would find it: a name with a slash as it is,
// else the first executable file of that name in a folder of PATH. Found before the fork,
// since the child may only make plain system calls.
Result<std::string> find_program(const std::string& program) {
    if (program.empty()) {
        return fail(os_error(ENOENT));
    }
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    int error = ENOENT;
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (errno == EACCES) {
            error = EACCES;
        }
        start = end + 1;
    }
    return fail(os_error(error));
}

// In the child: no blocked signals, the default action for the signals the event loop may
// have taken over, the open-file limit the program started with; then the program. Its
// failure goes back through the pipe.
[[noreturn]] void exec_child(const char* file, char* const* argv, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        ::sigaction(signal, &default_action, nullptr);
    }
    restore_starting_open_file_limit();
    ::execve(file, argv, environ);
    int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Result<ProcessExit> PosixProcessRunner::run(const std::string& program,
                                            const std::vector<std::string>& args) {
    auto file = find_program(program);
    if (!file) {
        return fail(file.error());
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(os_error(errno));
    }
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(os_error(error));
    }
    if (child == 0) {
        exec_child(file->c_str(), argv.data(), report[1]);
    }
    ::close(report[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            return fail(os_error(errno));
        }
    }
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        return fail(os_error(exec_error));
    }
    ProcessExit exit;
    if (WIFEXITED(wait_status)) {
        exit.exited_normally = true;
        exit.status = WEXITSTATUS(wait_status);
    }
    return exit;
}

}  // namespace vt

/*
 * Runs the driver program as a child whose standard input, output and error are pipes, and talks
 * to it in newline-ended JSON lines. The constructor forks and execs, and send and send_line write
 * whole lines. next_line buffers output in buffer_, hands back one parsed line at a time and
 * records each in seen_; wait_for and answer read through it. wait closes input, drains both pipes
 * until the child is reaped, then parses the remaining complete lines into seen_; the destructor
 * kills and reaps a child that wait never saw end.
 */
#include "tests/support/driver_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace vt::testing {

std::string driver_path() {
#ifdef VT_DRIVER_PATH
    return VT_DRIVER_PATH;
#else
    // Without the build definition the bare name is used; execv does not search PATH, so it is
    // taken relative to the current directory.
    return "vantorelk-driver";
#endif
}

DriverProcess::DriverProcess(const std::vector<std::string>& args,
                             std::optional<OpenFileLimit> open_file_limit,
                             std::optional<uid_t> as_user) {
    // Close-on-exec keeps every pipe end out of the driver except the three duplicated onto 0, 1
    // and 2, which dup2 leaves open across exec.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        std::abort();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Set in the child only, so just the driver starts with the limit; exit code 126 tells
        // that it could not be set.
        if (open_file_limit) {
            struct rlimit limit {
                open_file_limit->soft, open_file_limit->hard
            };
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(126);
            }
        }
        // Groups go first and the user last, since after setuid the process can no longer change
        // its groups; exit code 125 tells that a step failed.
        if (as_user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) {
            ::_exit(125);
        }
        std::vector<char*> argv;
        std::string program = driver_path();
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
}

DriverProcess::~DriverProcess() {
    // status_ is set only by wait, so a driver never waited for is killed and reaped here.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, errors_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void DriverProcess::send(const Json& request) {
    send_line(request.dump());
}

void DriverProcess::send_line(const std::string& text) {
    std::string line = text + "\n";
    const char* data = line.data();
    std::size_t left = line.size();
    // Loops over partial writes; on an error the rest of the line is dropped without notice.
    while (left > 0) {
        ssize_t written = ::write(input_, data, left);
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::optional<Json> DriverProcess::next_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A complete line already buffered is returned before any new read. It is parsed with
        // exceptions off, so a line that is not JSON is still returned and recorded.
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            Json parsed = Json::parse(line, nullptr, false);
            seen_.push_back(parsed);
            return parsed;
        }
        // One deadline for all rounds: with 10 s and a first poll that ends after 3 s with half a
        // line, the next poll waits at most about 7 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{output_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        ssize_t got = ::read(output_, chunk, sizeof chunk);
        if (got <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Lines that do not match are consumed: afterwards they are only in seen_.
std::optional<Json> DriverProcess::wait_for(const std::function<bool(const Json&)>& match,
                                            std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = next_line(left);
        if (!line) {
            return std::nullopt;
        }
        if (match(*line)) {
            return line;
        }
    }
}

std::optional<Json> DriverProcess::answer(int id, std::chrono::milliseconds timeout) {
    return wait_for([id](const Json& line) { return line.contains("id") && line["id"] == id; },
                    timeout);
}

void DriverProcess::close_input() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

int DriverProcess::wait(std::chrono::milliseconds timeout) {
    // Closing input first lets a driver that reads until end-of-file finish.
    close_input();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        // Keep draining both outputs so the child never blocks on a full pipe.
        pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
        ::poll(fds, 2, 20);
        char chunk[4096];
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t got = ::read(errors_, chunk, sizeof chunk);
            if (got > 0) {
                error_text_.append(chunk, static_cast<std::size_t>(got));
            }
        }
        int raw = 0;
        // Checked on every round of the 20 ms poll above; past the deadline the child is killed
        // and reported as -1.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            status_ = -1;
        }
    }
    // Once the child is reaped, whatever is left in both pipes is read until end-of-file.
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(errors_, chunk, sizeof chunk)) > 0) {
        error_text_.append(chunk, static_cast<std::size_t>(got));
    }
    while ((got = ::read(output_, chunk, sizeof chunk)) > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    // Complete lines go to seen_ only, not back to next_line; a trailing partial line stays in
    // buffer_.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        seen_.push_back(Json::parse(buffer_.substr(0, end), nullptr, false));
        buffer_.erase(0, end + 1);
    }
    return *status_;
}

std::string DriverProcess::error_output() {
    return error_text_;
}

}  // namespace vt::testing

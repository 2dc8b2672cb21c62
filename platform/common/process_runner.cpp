#include "platform/common/process_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "platform/common/os_error.h"

extern char** environ;

namespace vt {

namespace {

// The child starts with no blocked signals and the default action for the signals the
// event loop may have taken over, whatever thread spawns it.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace

Result<ProcessExit> PosixProcessRunner::run(const std::string& program,
                                            const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    pid_t child = 0;
    int spawn_error =
        posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
    if (spawn_error != 0) {
        return fail(os_error_text(spawn_error));
    }

    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            return fail(os_error_text(errno));
        }
    }
    ProcessExit exit;
    if (WIFEXITED(wait_status)) {
        exit.exited_normally = true;
        exit.status = WEXITSTATUS(wait_status);
    }
    return exit;
}

}  // namespace vt

/*
 * Implements the FileSystem seam over POSIX calls. Each method forwards to one system call and
 * turns a failure into an Error built from errno, read straight after the call. A path holding a
 * NUL is refused before it reaches the system, because c_str() would cut it short and name another
 * file.
 */
#include "platform/common/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/os_error.h"

namespace vt {

Error unexpected_nul_error() {
    return Error{ErrorKind::invalid_input, kUnexpectedNulText, 0};
}

namespace {

bool holds_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

std::unexpected<Error> last_os_error() {
    return fail(os_error(errno));
}

class SystemFileSystem final : public FileSystem {
  public:
    // Every descriptor gets O_CLOEXEC, so it does not leak into programs this process starts.
    Result<int> open(const std::string& path, int flags, mode_t mode) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) {
            return last_os_error();
        }
        return fd;
    }
    // EINTR therefore counts as success. The call is never retried, since a retry could close a
    // descriptor that was reused in the meantime.
    Status close(int fd) override {
        // Linux releases the descriptor even when close reports an error.
        if (::close(fd) != 0 && errno != EINTR) {
            return last_os_error();
        }
        return {};
    }
    // May write fewer bytes than asked and returns that count. A short write is not an error here.
    Result<size_t> write(int fd, std::span<const std::byte> data) override {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            return last_os_error();
        }
        return static_cast<size_t>(n);
    }
    Status sync(int fd) override {
        if (::fsync(fd) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status rename_replacing(const std::string& from, const std::string& to) override {
        if (holds_nul(from) || holds_nul(to)) {
            return fail(unexpected_nul_error());
        }
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return last_os_error();
        }
        return {};
    }
    Status remove_file(const std::string& path) override {
        if (holds_nul(path)) {
            return fail(unexpected_nul_error());
        }
        if (::unlink(path.c_str()) != 0) {
            return last_os_error();
        }
        return {};
    }
    int process_id() override { return static_cast<int>(::getpid()); }
};

}  // namespace

// A function-local static, built once on the first call; every caller shares this one instance.
FileSystem& system_file_system() {
    static SystemFileSystem files;
    return files;
}

}  // namespace vt

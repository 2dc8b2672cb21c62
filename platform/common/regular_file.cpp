/*
 * Reads a whole file through one descriptor, which FileDescriptor closes on every return. Kind and
 * size come from fstat on that same descriptor before any read. The read continues to end of file,
 * into a buffer capped one byte above max_bytes.
 */
#include "platform/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/common/os_error.h"

namespace vt {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::unexpected<FileReadFailure> failure(FileReadFailure::Kind kind, std::string text) {
    return std::unexpected(FileReadFailure{kind, std::move(text)});
}

}  // namespace

std::expected<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                              uint64_t max_bytes) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        int errnum = errno;
        // ENOENT and ENOTDIR mean nothing is at the path; "a/b" with "a" a plain file gives
        // ENOTDIR.
        auto kind = errnum == ENOENT || errnum == ENOTDIR ? FileReadFailure::Kind::not_found
                                                          : FileReadFailure::Kind::unreadable;
        return failure(kind, os_error_text(errnum));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return failure(FileReadFailure::Kind::unreadable, os_error_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return failure(FileReadFailure::Kind::not_regular, "not a regular file");
    }
    auto too_large = [&] {
        return failure(FileReadFailure::Kind::too_large,
                       fmt::format("larger than {} bytes", max_bytes));
    };
    // This early check avoids allocating for a file already reported too large.
    if (static_cast<uint64_t>(info.st_size) > max_bytes) {
        return too_large();
    }
    std::string content;
    content.resize(static_cast<size_t>(info.st_size));
    size_t filled = 0;
    // The size may change while it is read: read to the end, never past the cap.
    while (true) {
        if (filled == content.size()) {
            // The buffer grows in 64 KiB steps to at most max_bytes + 1, and filling that extra
            // byte proves the file too large. With max_bytes 10 and a file that grew from 10 to 12
            // bytes: 10 bytes are read, the buffer grows to 11, 1 more byte fills it, and the next
            // pass returns too_large.
            if (content.size() >= max_bytes + 1) {
                return too_large();
            }
            content.resize(std::min<uint64_t>(max_bytes + 1, content.size() + 65536));
        }
        ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failure(FileReadFailure::Kind::unreadable, os_error_text(errno));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    if (filled > max_bytes) {
        return too_large();
    }
    // This drops the unused tail, which matters when the file shrank or the buffer grew.
    content.resize(filled);
    return content;
}

}  // namespace vt

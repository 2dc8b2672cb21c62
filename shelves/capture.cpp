#include "shelves/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/app.h"
#include "platform/common/atomic_file.h"
#include "platform/common/os_error.h"
#include "platform/common/utf8.h"
#include "shelves/drag_image.h"

namespace vt {
namespace {

// Creates the user temporary folder with its missing parents (mode 0777 before the umask),
// then the capture folder in it as a private one; its path.
Result<std::filesystem::path> create_capture_folder(const std::filesystem::path& temp) {
    std::error_code error;
    std::filesystem::create_directories(temp, error);
    if (error) {
        return fail(os_error(error.value()));
    }
    // Where other users may make names too (a sticky /tmp, a team TMPDIR), the plain name
    // could be anyone's: the user's id in the name keeps a folder of the user's own there.
    struct stat info {};
    const bool shared = ::stat(temp.c_str(), &info) == 0 &&
                        (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0);
    const std::filesystem::path folder =
        temp / (shared ? fmt::format("{}-{}", kCaptureFolderName, ::geteuid())
                       : std::string(kCaptureFolderName));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(os_error(errno));
    }
    return folder;
}

std::filesystem::path candidate(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& extension, int attempt) {
    return folder / (attempt == 0 ? fmt::format("{}.{}", stem, extension)
                                  : fmt::format("{}-{}.{}", stem, attempt, extension));
}

Status write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

// Writes and closes; the first failure wins.
Status write_and_close(int fd, std::string_view bytes) {
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) {
        return fail(os_error(errno));
    }
    return written;
}

constexpr int kMaxNameAttempts = 10000;

}  // namespace

Result<std::filesystem::path> capture_dir(App& app) {
    auto temp = app.paths().user_temp_dir();
    if (!temp) {
        return fail(temp.error());
    }
    auto created = create_capture_folder(*temp);
    if (!created) {
        return fail(created.error());
    }
    const std::filesystem::path& folder = *created;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return fail(os_error(errno));
    }
    const std::string shown = utf8_lossy(folder.string());
    if (S_ISLNK(info.st_mode)) {
        return fail(ErrorKind::permission_denied,
                    fmt::format("the capture folder {} is a symbolic link", shown));
    }
    if (!S_ISDIR(info.st_mode)) {
        // What creating the folder says about a file in the way.
        return fail(os_error(EEXIST));
    }
    if (info.st_uid != ::geteuid()) {
        return fail(ErrorKind::permission_denied,
                    fmt::format("the capture folder {} belongs to another user", shown));
    }
    // A folder others may write lets them plant files we would then open.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return fail(os_error(errno));
    }
    return folder;
}

Result<std::filesystem::path> write_new_capture_file(const std::filesystem::path& folder,
                                                     const std::string& stem,
                                                     const std::string& extension,
                                                     std::string_view bytes, unsigned mode) {
    for (int attempt = 0;; ++attempt) {
        auto path = candidate(folder, stem, extension, attempt);
        int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < kMaxNameAttempts) {
                continue;
            }
            return fail(os_error(errno));
        }
        if (auto written = write_and_close(fd, bytes); !written) {
            return fail(written.error());
        }
        return path;
    }
}

namespace {
std::mutex reserved_mutex;
std::set<std::filesystem::path> reserved_paths;
}  // namespace

CapturePathReservation::CapturePathReservation(const std::filesystem::path& folder,
                                               const std::string& stem,
                                               const std::string& extension) {
    std::lock_guard lock(reserved_mutex);
    for (int attempt = 0;; ++attempt) {
        path_ = candidate(folder, stem, extension, attempt);
        struct stat info {};
        const bool free = ::lstat(path_.c_str(), &info) != 0 && !reserved_paths.contains(path_);
        if (free || attempt >= kMaxNameAttempts) {
            break;
        }
    }
    reserved_paths.insert(path_);
}

CapturePathReservation::~CapturePathReservation() {
    std::lock_guard lock(reserved_mutex);
    reserved_paths.erase(path_);
}

Result<std::filesystem::path> write_drag_image(App& app) {
    auto folder = capture_dir(app);
    if (!folder) {
        return fail(folder.error());
    }
    auto path = *folder / kDragImageName;
    // Written as the stores are, so whatever is at the name (a pipe, a symbolic link) is
    // replaced by the rename, never opened or followed.
    if (auto written = write_file_atomically(path, drag_image_png(), 0600); !written) {
        return fail(written.error());
    }
    return path;
}

}  // namespace vt

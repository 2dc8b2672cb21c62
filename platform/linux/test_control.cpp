/*
 * Opens a FIFO only after lstat shows the path itself is a FIFO of this user that group and others
 * cannot write to. The opened descriptor is then checked again with fstat and must have the same
 * device and inode, so a path replaced between the check and the open is refused and its
 * descriptor closed.
 */
#include "platform/linux/test_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/os_error.h"

namespace vt::linux_backend {
namespace {

bool is_private_fifo(const struct stat& info) {
    return S_ISFIFO(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<int> open_test_control_fifo(const std::filesystem::path& path) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        return fail(os_error(errno));
    }
    if (!is_private_fifo(before)) {
        return fail(ErrorKind::permission_denied, "not a private FIFO");
    }
    // O_NOFOLLOW makes the open fail if the path became a symbolic link after lstat looked at it.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    // What was opened is what was checked, not something swapped in meanwhile.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !is_private_fifo(opened) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        ::close(fd);
        return fail(ErrorKind::permission_denied, "not a private FIFO");
    }
    return fd;
}

}  // namespace vt::linux_backend

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vt {

// Why a file named by a user could not be read.
struct FileReadFailure {
    enum class Kind { not_found, not_regular, too_large, unreadable };
    Kind kind = Kind::unreadable;
    std::string text;
};

// The whole content of a regular file of at most `max_bytes`. The file is opened without
// blocking and without becoming a controlling terminal, and anything but a regular file
// (a FIFO, a device, a socket, a folder) is refused before a byte is read, so a planted
// FIFO never holds the caller. Symbolic links are followed; the file they name counts.
std::expected<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                              uint64_t max_bytes);

}  // namespace vt

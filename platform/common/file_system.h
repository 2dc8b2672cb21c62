#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "platform/result.h"

namespace vt {

// What a path handed to the system with a NUL inside it gives.
inline constexpr const char* kUnexpectedNulText = "file name contained an unexpected NUL byte";
Error unexpected_nul_error();

// The file calls a write that must reach the device whole or not at all makes. A seam, so
// that tests can record them and fail any of them: the transfer engine's `Env` is one, and
// its tests' recording wrapper serves the stores' and the captures' writes as well. Paths are
// byte strings; a path holding a NUL fails with the invalid-input error.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // O_CLOEXEC is added to `flags`.
    virtual Result<int> open(const std::string& path, int flags, mode_t mode = 0) = 0;
    virtual Status close(int fd) = 0;
    virtual Result<size_t> write(int fd, std::span<const std::byte> data) = 0;
    virtual Status sync(int fd) = 0;
    // rename(2): whatever is at `to` is replaced.
    virtual Status rename_replacing(const std::string& from, const std::string& to) = 0;
    virtual Status remove_file(const std::string& path) = 0;
    virtual int process_id() = 0;
};

// The real system.
FileSystem& system_file_system();

}  // namespace vt

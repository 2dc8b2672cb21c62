#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/common/file_system.h"
#include "platform/result.h"

namespace vt {

// Replaces the file at `path` with one holding `bytes`, whole or not at all: written under a
// temporary name beside it (".<name>.tmp-<pid>-<n>", created new with `mode`, never through a
// link), flushed and closed, then renamed over `path` and the folder flushed. Whatever was at
// `path` (a pipe, another's file) is never opened. `before_replace` runs just before the
// rename and its failure abandons the write. A failure removes the temporary and leaves
// `path` as it was; the error is the system call's, kind and code kept.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             FileSystem& files = system_file_system(),
                             const std::function<Status()>& before_replace = {});

// The writer's process number when `entry` is a temporary name of an atomic write of
// `file_name`, else none.
std::optional<pid_t> atomic_write_temporary_owner(std::string_view entry,
                                                  std::string_view file_name);

}  // namespace vt

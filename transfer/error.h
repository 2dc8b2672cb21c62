#pragma once

#include <string>

// The NUL error (kUnexpectedNulText, unexpected_nul_error) is the platform file seam's.
#include "platform/common/file_system.h"
#include "platform/common/os_error.h"
#include "platform/result.h"

namespace vt::transfer {

// The volume has no room left for what is written (space or quota).
bool is_disk_full(const Error& error);

// A system error with the stage it happened at, "{stage}: {reason}", a full disk said as
// such: "could not write X: the disk is full (No space left on device (os error 28))". The
// engine's own texts already say what happened and pass unchanged; kind and number are kept.
Error at_stage(const std::string& stage, const Error& error);

// A path of the walk below `root` grew longer than the system takes paths: names the folder
// the walk stopped in, how far down it is, and the system's error.
bool is_too_deep(const std::string& path, const Error& error);

// A message too long to read (a path thousands of characters long) keeps its start and its
// end, with "…" for the middle; valid UTF-8 stays valid.
inline constexpr std::size_t kLongestMessage = 480;
std::string shorten_in_the_middle(const std::string& text);
// A run's result as it leaves the engine: a failure's text shortened in the middle.
Status shortened(Status done);
Error nested_too_deeply_error(const std::string& root, const std::string& folder,
                              const Error& error);

}  // namespace vt::transfer

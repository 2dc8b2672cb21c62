#pragma once

// Packs files and folders into a new archive "<stem>.zip" or "Archive.zip" inside a
// fresh "zip-<ms>" work folder.

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "transfer/env.h"
#include "transfer/unfinished_archives.h"
#include "transfer/zip_writer.h"

namespace vt::transfer {

inline constexpr const char* kNothingToCompressText = "nothing to compress";

// "<stem>.zip" for exactly one item with a file name, else "Archive.zip"; a stem too long
// for a name of `name_limit` bytes is shortened. The stem is shown as text (invalid UTF-8
// replaced).
std::string archive_name_for(const std::vector<std::string>& paths, size_t name_limit = NAME_MAX);

// The item's file name as the archive holds it (the file system's bytes; the writer marks
// the names that are UTF-8), or "item" when the path has none.
std::string entry_name_for(const std::string& path);

struct ZipJobOptions {
    // The folder the work folder goes into, or the message why there is none.
    std::function<vt::Result<std::string>()> capture_folder;
    // Whole milliseconds since the Unix epoch.
    std::function<uint64_t()> now_ms;
    Env* env = &system_env();
    // What the archive may hold; tests make them small.
    ZipLimits limits;
    // Where the archive being written is listed until it has its name.
    UnfinishedArchives* unfinished = &unfinished_archives();
};

// The blocking job: the new archive's path, or the first failure's message. The archive is
// written under a hidden temporary name and only renamed once complete; a failed job
// removes it and its work folder. Items that the archive could not hold without ZIP64 are
// refused before anything is written where the listing shows it (too many entries, a file
// too large or that could compress to 4 GiB), and while writing otherwise.
vt::Result<std::string> build_zip_archive(const std::vector<std::string>& paths,
                                          const ZipJobOptions& options);

}  // namespace vt::transfer

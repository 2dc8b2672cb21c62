#pragma once

// A ZIP archive writer over an open file: file entries Deflate level 6, folder entries
// stored, every entry dated 1980-01-01 00:00:00 with fixed Unix modes, no ZIP64.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "transfer/env.h"

namespace vt::transfer {

// An entry's data may not reach 2^32 bytes without the large-file extension.
inline constexpr uint64_t kZipEntrySizeLimit = uint64_t{1} << 32;

class ZipWriter {
  public:
    // Writes from the file's current offset; the descriptor stays the caller's.
    static Outcome<std::unique_ptr<ZipWriter>> create(
        int fd, Env& env = system_env(), uint64_t entry_size_limit = kZipEntrySizeLimit);
    // A writer given up unfinished still writes its central directory, so the partial
    // archive stays readable as far as it got.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts a file entry (ending the one before); its data follows through write().
    Done begin_file(const std::string& name);
    Done write(std::span<const std::byte> data);
    // A stored entry without data; the name ends with "/".
    Done add_folder(const std::string& name);
    // Ends the last entry and writes the central directory.
    Done finish();

  private:
    struct Stream;
    ZipWriter(std::unique_ptr<Stream> stream, void* handle, uint64_t entry_size_limit);
    Done claim_name(const std::string& name);
    Done open_entry(const std::string& name, bool folder);
    Done close_entry();
    Error writer_error(int code, const std::string& doing);

    std::unique_ptr<Stream> stream_;
    void* handle_;  // minizip's zipFile
    uint64_t entry_size_limit_;
    std::set<std::string> names_;
    std::string entry_;  // the open entry's name, empty when none
    bool entry_open_ = false;
    uint64_t entry_bytes_ = 0;
};

}  // namespace vt::transfer

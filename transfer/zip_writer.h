#pragma once

// A ZIP archive writer over an open file: file entries Deflate level 6, folder entries
// stored, every entry dated 1980-01-01 00:00:00 with fixed Unix modes, no ZIP64.
//
// One compressor, one compression buffer and one output buffer serve the whole archive:
// an archive of many small files would otherwise spend its time setting up and tearing
// down the compressor's state and in small writes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transfer/env.h"

namespace vt::transfer {

// Without the large-file extension (ZIP64), which is never written, every size and offset
// field holds less than 0xFFFFFFFF (that value itself announces ZIP64), and the end record
// counts at most 65,535 entries. Past these the writer refuses instead of writing an
// archive that readers reject.
inline constexpr uint64_t kZip32FieldLimit = 0xFFFFFFFF;
inline constexpr uint64_t kZipEntrySizeLimit = kZip32FieldLimit;
inline constexpr uint64_t kZipEntryCountLimit = 65535;

struct ZipLimits {
    uint64_t entry_size = kZipEntrySizeLimit;  // an entry's data stays below this
    uint64_t field = kZip32FieldLimit;       // compressed sizes and header offsets stay below this
    uint64_t entries = kZipEntryCountLimit;  // at most this many entries
};

// The most that Deflate can make of `size` bytes, however they compress.
uint64_t deflate_worst_case(uint64_t size);

// The refusals, worded alike wherever they are found.
Error too_many_entries_error(uint64_t entries, const ZipLimits& limits);
Error entry_too_large_error(const std::string& name);
Error compressed_too_large_error(const std::string& name, bool could);

// A file entry's data compressed away from the writer, the way the writer compresses it,
// so that entries can be prepared on other threads and written in order.
struct CompressedData {
    std::vector<std::byte> bytes;
    uint64_t size = 0;  // uncompressed bytes
    unsigned long crc = 0;
    bool text = false;  // the compressor took the data for text
};

// A compressor of its own for one thread that prepares entries.
class EntryCompressor {
  public:
    static Result<std::unique_ptr<EntryCompressor>> create();
    ~EntryCompressor();
    EntryCompressor(const EntryCompressor&) = delete;
    EntryCompressor& operator=(const EntryCompressor&) = delete;

    // Starts a new entry's data in `out`, which then fills until finish().
    Status begin(CompressedData& out);
    // A whole entry's data at once, into `out` (its buffer reused): the one-shot Deflate
    // encoder, much quicker than the streaming one for data held in memory.
    Status compress_whole(std::span<const std::byte> data, CompressedData& out);
    Status add(std::span<const std::byte> data);
    Status finish();
    // Compresses `data` alone into `output` as a run of non-final Deflate blocks ending on a
    // byte boundary, with `dictionary` (at most 32 KiB) as the data before it; whether
    // the compressor took the data for text.
    Result<bool> compress_block(std::span<const std::byte> dictionary,
                                std::span<const std::byte> data, std::vector<std::byte>& output);

  private:
    struct State;
    explicit EntryCompressor(std::unique_ptr<State> state);
    Status run(int flush);
    std::unique_ptr<State> state_;
    CompressedData* out_ = nullptr;
};

class ZipWriter {
  public:
    // Writes from the file's current offset; the descriptor stays the caller's.
    static Result<std::unique_ptr<ZipWriter>> create(int fd, Env& env = system_env(),
                                                     ZipLimits limits = {});
    // A writer given up unfinished still writes its central directory, so the partial
    // archive stays readable as far as it got.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts a file entry (ending the one before); its data follows through write().
    Status begin_file(const std::string& name);
    Status write(std::span<const std::byte> data);
    // The data of the file entry just begun, compressed ahead by an EntryCompressor; the
    // archive gets the same bytes as from write().
    Status write_compressed(const CompressedData& data);
    // A part of the file entry just begun, compressed ahead as a run of Deflate blocks that
    // ends on a byte boundary (sync flush) and is not final; the entry's final block is
    // added when it ends. `size` and `crc` are those of the part's uncompressed bytes, and
    // `text` (taken from the first part) what the compressor made of the data.
    Status write_compressed_part(std::span<const std::byte> bytes, uint64_t size, unsigned long crc,
                                 bool text);
    // A stored entry without data; the name ends with "/".
    Status add_folder(const std::string& name);
    // Ends the last entry and writes the central directory.
    Status finish();

  private:
    struct Stream;
    struct Compressor;
    // A file entry is begun before minizip hears of it: its header is written once the
    // compressor has told text from binary, which the header records.
    enum class EntryState { none, begun, open };

    ZipWriter(std::unique_ptr<Stream> stream, std::unique_ptr<Compressor> compressor, void* handle,
              ZipLimits limits);
    Status start_entry(const std::string& name);
    Status open_in_archive(bool folder, bool text);
    Status start_compressing();
    Status compress(int flush);
    Status put_compressed(std::size_t bytes);
    // Hands compressed bytes of the open entry to minizip, which cannot store a compressed
    // size of 4 GiB or more.
    Status put_in_entry(const std::byte* bytes, std::size_t size);
    Status close_entry();
    Error writer_error(int code, const std::string& doing);

    std::unique_ptr<Stream> stream_;
    std::unique_ptr<Compressor> compressor_;
    void* handle_;  // minizip's zipFile
    ZipLimits limits_;
    std::set<std::string> names_;
    std::string entry_name_;  // the current entry's name, as the file system's bytes
    std::string entry_;       // the same, as text for messages
    EntryState state_ = EntryState::none;
    uint64_t entry_bytes_ = 0;
    uint64_t entry_compressed_ = 0;
    unsigned long entry_crc_ = 0;
    bool compressing_ = false;  // the compressor was reset for the current entry
};

}  // namespace vt::transfer

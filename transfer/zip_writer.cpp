/*
 * Writes a zip archive to a caller's open descriptor through minizip, doing the Deflate
 * compression itself so that minizip only stores raw data and is given each entry's CRC and size
 * when the entry closes. ZipWriter::Stream is minizip's file layer: every write lands in a 1 MiB
 * buffer tracked by buffer_start, filled and position, and reaches the descriptor only when the
 * buffer is flushed. A file entry moves from none to begun (begin_file) to open. Its local header
 * is written on the first compressed output, so the text bit can come from the compressor;
 * close_entry, the next start_entry or finish ends it. EntryCompressor compresses data ahead of
 * writing, either whole through libdeflate or as sync-flushed blocks, and write_compressed or
 * write_compressed_part stores that output; limits_ checks keep sizes and offsets within the
 * 32-bit fields, since zip64 is passed as 0.
 */
#include "transfer/zip_writer.h"

#include <libdeflate.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/common/utf8.h"

namespace vt::transfer {
namespace {

// Every entry carries 1980-01-01 00:00:00: MS-DOS date 0x0021, time 0x0000.
constexpr uLong kFixedDosDateTime = 0x0021u << 16;
// A regular file with permissions 0644; open_in_archive shifts it into the high 16 bits of the
// external attributes.
constexpr uLong kFileMode = 0100644;
// A directory with permissions 0755, placed the same way.
constexpr uLong kFolderMode = 040755;
// "Version made by": Unix (3), so readers take the mode from the high 16 bits; ZIP format 2.0.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
// Set only for names that are valid UTF-8; any other name is stored as its own bytes
// without it, as other zip tools store such names, so that it extracts as it was.
constexpr uLong kUtf8NameFlag = 1u << 11;
// The one level shared by the archive's own stream and by EntryCompressor's zlib stream and
// libdeflate compressor.
constexpr int kDeflateLevel = 6;
// minizip's "apparently text" bit of the internal attributes, as it sets it itself.
constexpr uLong kTextFileAttribute = 1;
// Output is gathered here and reaches the file in writes of this size.
constexpr std::size_t kOutputBufferBytes = 1 << 20;
// Size of Compressor::block, the output area that each deflate call in ZipWriter::compress fills
// before its contents go to minizip.
constexpr std::size_t kCompressedBlockBytes = 256 * 1024;
// zlib counts input in unsigned int.
constexpr std::size_t kLargestDeflateInput = 1u << 30;

// Maps both minizip's ZIP_ codes and zlib's Z_ codes to short text; any other code, ZIP_ERRNO
// included, falls through to its number.
std::string describe_code(int code) {
    switch (code) {
        case ZIP_PARAMERROR:
            return "invalid parameter";
        case ZIP_BADZIPFILE:
            return "bad zip file";
        case ZIP_INTERNALERROR:
            return "internal error";
        case Z_MEM_ERROR:
            return "out of memory";
        case Z_STREAM_ERROR:
        case Z_DATA_ERROR:
        case Z_BUF_ERROR:
            return "compression error";
        default:
            return "error " + std::to_string(code);
    }
}

// Shorthand for the error of an entry whose uncompressed size reaches limits_.entry_size or that
// minizip refuses with ZIP_BADZIPFILE.
Error too_large(const std::string& name) {
    return entry_too_large_error(name);
}

}  // namespace

// Example: for 1048576 bytes the shifts add 256, 64 and 0, and with the 7 the bound is 1048903.
uint64_t deflate_worst_case(uint64_t size) {
    // zlib's bound for a raw stream (compressBound less the wrapper's 6 bytes), which also
    // holds for the blocks compressed ahead: a stored 64 KiB block costs 5 bytes.
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 7;
}

// entries is the count that was asked for, such as names_.size() + 1 from start_entry, reported
// against limits.entries.
Error too_many_entries_error(uint64_t entries, const ZipLimits& limits) {
    return Error(ErrorKind::invalid_input, "the archive would hold " + std::to_string(entries) +
                                               " entries: more than " +
                                               std::to_string(limits.entries) + " needs ZIP64");
}

Error entry_too_large_error(const std::string& name) {
    return Error(ErrorKind::invalid_input,
                 name + " is too large for a zip entry: 4 GiB or more needs ZIP64");
}

// could picks the wording: true when only a worst-case bound reaches the limit, false when data
// actually written does, as put_in_entry passes.
Error compressed_too_large_error(const std::string& name, bool could) {
    return Error(ErrorKind::invalid_input,
                 name + " is too large for a zip entry: its compressed data " +
                     (could ? "could reach" : "reaches") + " 4 GiB, which needs ZIP64");
}

// The open archive file as minizip sees it, behind an output buffer: minizip writes each
// header field on its own and seeks back to fill in an entry's sizes, which mostly lands
// in the buffer. The first system failure is kept so the writer can answer with the
// system's text instead of minizip's bare code; after it every write fails.
struct ZipWriter::Stream {
    // The caller's descriptor; closing the stream only flushes and never closes it.
    int fd;
    // Supplies the writes; seeks go straight to lseek.
    Env* env;
    // Once set, put and flush fail at once and test_error reports 1.
    std::optional<Error> error;
    // Allocated without initialising; only the first filled bytes are ever written out.
    std::unique_ptr<std::byte[]> buffer =
        std::make_unique_for_overwrite<std::byte[]>(kOutputBufferBytes);
    std::size_t filled = 0;     // bytes of the buffer that hold output
    uint64_t buffer_start = 0;  // the file offset of buffer[0]
    uint64_t position = 0;      // where minizip's next write goes
    uint64_t file_offset = 0;   // the descriptor's own offset

    // Later failures never replace the first one.
    void remember(Error failure) {
        if (!error) {
            error = std::move(failure);
        }
    }

    // Skips lseek when the descriptor is already at offset, as it is for sequential flushes;
    // file_offset mirrors the descriptor so this test holds.
    bool move_descriptor_to(uint64_t offset) {
        if (offset == file_offset) {
            return true;
        }
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            remember(os_error(errno));
            return false;
        }
        file_offset = offset;
        return true;
    }

    // Writes all size bytes at offset, retrying interrupted writes and continuing after short
    // ones; on failure file_offset still advances by the bytes written, so it keeps matching the
    // descriptor.
    bool write_at(uint64_t offset, const std::byte* bytes, std::size_t size) {
        if (!move_descriptor_to(offset)) {
            return false;
        }
        std::size_t done = 0;
        while (done < size) {
            auto written = env->write(fd, std::span(bytes + done, size - done));
            if (!written) {
                if (written.error().kind == ErrorKind::interrupted) {
                    continue;
                }
                remember(std::move(written.error()));
                file_offset += done;
                return false;
            }
            done += *written;
        }
        file_offset += size;
        return true;
    }

    // Sends the buffered bytes to their own file offset and restarts the buffer at position, which
    // may lie elsewhere after a seek. Example: 300 bytes buffered from offset 1000 are written at
    // 1000, and with position at 1300 the empty buffer then starts at 1300.
    bool flush() {
        if (error) {
            return false;
        }
        if (filled > 0 && !write_at(buffer_start, buffer.get(), filled)) {
            return false;
        }
        filled = 0;
        buffer_start = position;
        return true;
    }

    // A write is buffered only when it starts inside the buffered range or right at its end and
    // stays within the buffer's capacity, which covers minizip's sequential writes and its rewrite
    // of sizes still buffered. Any other write flushes and restarts the buffer at position.
    // Returning 0 makes minizip see a failed write.
    uLong put(const std::byte* bytes, std::size_t size) {
        if (error) {
            return 0;
        }
        uint64_t buffer_end = buffer_start + filled;
        bool fits = position >= buffer_start && position <= buffer_end &&
                    position + size <= buffer_start + kOutputBufferBytes;
        if (!fits) {
            if (!flush()) {
                return 0;
            }
            buffer_start = position;
            // A write of a whole buffer or more skips the buffer and goes straight to the file.
            if (size >= kOutputBufferBytes) {
                if (!write_at(position, bytes, size)) {
                    return 0;
                }
                position += size;
                buffer_start = position;
                return static_cast<uLong>(size);
            }
        }
        // at lies within 0..filled, because either the fits test held or the flush moved
        // buffer_start to position.
        std::size_t at = static_cast<std::size_t>(position - buffer_start);
        std::memcpy(buffer.get() + at, bytes, size);
        // max keeps the buffered extent when earlier bytes are rewritten: rewriting 12 bytes at
        // offset 14 of a 100-byte buffer leaves filled at 100.
        filled = std::max(filled, at + size);
        position += size;
        return static_cast<uLong>(size);
    }

    // minizip's open hands back the Stream given as opaque, so every callback below receives it as
    // stream; the name and mode are ignored.
    static voidpf open(voidpf opaque, const void*, int) { return opaque; }
    // Reads always return 0 bytes; the archive is only ever created.
    static uLong read(voidpf, voidpf, void*, uLong) { return 0; }
    static uLong write(voidpf, voidpf stream, const void* buffer, uLong size) {
        return static_cast<Stream*>(stream)->put(static_cast<const std::byte*>(buffer), size);
    }
    // position counts buffered bytes too, so minizip sees offsets as if every write had already
    // reached the file.
    static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }
    // SEEK_SET and SEEK_CUR only move position; the next put flushes if position has left the
    // buffered range.
    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* self = static_cast<Stream*>(stream);
        if (origin == ZLIB_FILEFUNC_SEEK_SET) {
            self->position = offset;
            return 0;
        }
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
            self->position += offset;
            return 0;
        }
        // From the end: the file's own size decides, so what is buffered goes out first.
        if (!self->flush()) {
            return -1;
        }
        off_t at = ::lseek(self->fd, static_cast<off_t>(offset), SEEK_END);
        if (at < 0) {
            self->remember(os_error(errno));
            return -1;
        }
        // The flush left the buffer empty, so all three offsets move to the file's end together.
        self->file_offset = self->position = self->buffer_start = static_cast<uint64_t>(at);
        return 0;
    }
    // The descriptor stays the caller's; what is still buffered goes out.
    static int close(voidpf, voidpf stream) {
        // Fails once any failure has been remembered, since flush then refuses.
        return static_cast<Stream*>(stream)->flush() ? 0 : 1;
    }
    static int test_error(voidpf, voidpf stream) {
        // Any remembered failure counts, whichever call met it.
        return static_cast<Stream*>(stream)->error ? 1 : 0;
    }
};

// One raw Deflate stream for every file entry of the archive, reset between entries.
struct ZipWriter::Compressor {
    // Raw Deflate (negative window bits, no zlib wrapper), set up in create and ended by the
    // destructor.
    z_stream stream{};
    std::unique_ptr<std::byte[]> block =
        std::make_unique_for_overwrite<std::byte[]>(kCompressedBlockBytes);

    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    // Releases zlib's state for the stream that create initialised.
    ~Compressor() { (void)deflateEnd(&stream); }
};

// Starts at the descriptor's current offset rather than 0, so every Stream offset is an absolute
// file offset. The Stream is handed to minizip as the opaque of its file functions, and the
// ZipWriter owns it for as long as the handle lives.
Result<std::unique_ptr<ZipWriter>> ZipWriter::create(int fd, Env& env, ZipLimits limits) {
    off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        return fail(os_error(errno));
    }
    auto stream = std::make_unique<Stream>();
    stream->fd = fd;
    stream->env = &env;
    stream->buffer_start = stream->position = stream->file_offset = static_cast<uint64_t>(start);

    auto compressor = std::make_unique<Compressor>();
    int code = deflateInit2(&compressor->stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS,
                            DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        return fail(ErrorKind::other, "could not start the zip archive: " + describe_code(code));
    }

    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Stream::open;
    functions.zread_file = &Stream::read;
    functions.zwrite_file = &Stream::write;
    functions.ztell64_file = &Stream::tell;
    functions.zseek64_file = &Stream::seek;
    functions.zclose_file = &Stream::close;
    functions.zerror_file = &Stream::test_error;
    functions.opaque = stream.get();
    // The empty name only reaches Stream::open, which ignores it.
    zipFile handle = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
    if (handle == nullptr) {
        // A system failure met while opening is returned with its own text; otherwise only the
        // generic message is left.
        if (stream->error) {
            return fail(*stream->error);
        }
        return fail(ErrorKind::other, "could not start the zip archive");
    }
    return std::unique_ptr<ZipWriter>(
        new ZipWriter(std::move(stream), std::move(compressor), handle, limits));
}

ZipWriter::ZipWriter(std::unique_ptr<Stream> stream, std::unique_ptr<Compressor> compressor,
                     void* handle, ZipLimits limits)
    : stream_(std::move(stream)),
      compressor_(std::move(compressor)),
      handle_(handle),
      limits_(limits) {}

// A writer dropped before finish still ends its entry and writes the central directory, ignoring
// errors; finish nulls handle_, so this is skipped after it.
ZipWriter::~ZipWriter() {
    if (handle_ != nullptr) {
        (void)close_entry();
        (void)zipClose(static_cast<zipFile>(handle_), nullptr);
    }
}

// ZIP_ERRNO is minizip's answer when a file function fails, and in that case Stream's remembered
// system error carries the better text.
Error ZipWriter::writer_error(int code, const std::string& doing) {
    if (code == ZIP_ERRNO && stream_->error) {
        return *stream_->error;
    }
    return Error(ErrorKind::other,
                 "could not " + doing + " in the zip archive: " + describe_code(code));
}

// Ends the entry before and takes the name; minizip would write a second entry of the
// same name without complaint.
Status ZipWriter::start_entry(const std::string& name) {
    if (handle_ == nullptr) {
        return fail(ErrorKind::invalid_input, "the zip archive is already finished");
    }
    // A name holding a NUL would be cut short by the c_str passed to minizip.
    if (name.find('\0') != std::string::npos) {
        return fail(unexpected_nul_error());
    }
    if (auto closed = close_entry(); !closed) {
        return closed;
    }
    // Example: with limits_.entries at 3 and three names taken, a fourth start_entry is refused as
    // 4 entries.
    if (names_.size() >= limits_.entries) {
        return fail(too_many_entries_error(names_.size() + 1, limits_));
    }
    // The name stays taken even if the entry later fails.
    if (!names_.insert(name).second) {
        return fail(ErrorKind::already_exists,
                    "the archive already holds an entry named " + utf8_lossy(name));
    }
    // entry_name_ keeps the raw bytes for minizip; entry_ is the readable form used only in
    // messages.
    entry_name_ = name;
    entry_ = utf8_lossy(name);
    entry_bytes_ = 0;
    entry_compressed_ = 0;
    return {};
}

// Writes the entry's local header. A file entry's data is compressed here, so minizip
// only stores it (its raw mode) and is told the CRC and size at the end.
Status ZipWriter::open_in_archive(bool folder, bool text) {
    // The central directory records where the entry's local header starts.
    if (stream_->position >= limits_.field) {
        // Raised when this entry's local header would start at or past limits_.field.
        return fail(ErrorKind::invalid_input, "the archive reaches 4 GiB before " + entry_ +
                                                  ": entries beyond that need ZIP64");
    }
    // The mode sits in the high 16 bits of the external attributes, which readers use because
    // version made by names Unix.
    zip_fileinfo info{};
    info.dosDate = kFixedDosDateTime;
    info.external_fa = (folder ? kFolderMode : kFileMode) << 16;
    if (text) {
        info.internal_fa = kTextFileAttribute;
    }
    // A folder gets method 0 and no raw flag; a file gets Deflate with raw set, and the UTF-8 flag
    // goes only to names that pass is_valid_utf8.
    int code = zipOpenNewFileInZip4_64(
        static_cast<zipFile>(handle_), entry_name_.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
        folder ? 0 : Z_DEFLATED, folder ? 0 : kDeflateLevel, /*raw=*/folder ? 0 : 1, -MAX_WBITS,
        DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, /*password=*/nullptr, 0, kMadeByUnix,
        is_valid_utf8(entry_name_) ? kUtf8NameFlag : 0,
        /*zip64=*/0);
    if (code != ZIP_OK) {
        return fail(writer_error(code, "add " + entry_));
    }
    // open means minizip has an entry, so close_entry must close it there.
    state_ = EntryState::open;
    return {};
}

// Hands what the compressor produced to minizip. Any output means the compressor has
// flushed a block, and with the first block it has decided between text and binary.
Status ZipWriter::put_compressed(std::size_t bytes) {
    // Empty output leaves the header unwritten: a deflate call that only took input has not yet
    // judged text.
    if (bytes == 0) {
        return {};
    }
    // Only the first output of an entry opens it, and data_type is read at that moment, after zlib
    // has judged the first block.
    if (state_ == EntryState::begun) {
        if (auto opened = open_in_archive(false, compressor_->stream.data_type == Z_TEXT);
            !opened) {
            return opened;
        }
    }
    return put_in_entry(compressor_->block.get(), bytes);
}

Status ZipWriter::put_in_entry(const std::byte* bytes, std::size_t size) {
    while (size > 0) {
        // Chunks stay within 1 GiB so the count fits zipWriteInFileInZip's unsigned argument.
        std::size_t chunk = std::min(size, kLargestDeflateInput);
        // Compared against what is left so that no sum can overflow. Example: with field 100 and
        // 90 bytes written, a 10-byte chunk is refused because the total would reach 100.
        if (chunk >= limits_.field - entry_compressed_) {
            return fail(compressed_too_large_error(entry_, false));
        }
        int code =
            zipWriteInFileInZip(static_cast<zipFile>(handle_), bytes, static_cast<unsigned>(chunk));
        if (code != ZIP_OK) {
            return fail(writer_error(code, "write " + entry_));
        }
        entry_compressed_ += chunk;
        bytes += chunk;
        size -= chunk;
    }
    return {};
}

// Runs the compressor over its pending input; Z_FINISH also ends the stream.
Status ZipWriter::compress(int flush) {
    z_stream& stream = compressor_->stream;
    while (true) {
        // Each round offers deflate the whole block again and hands what it produced to minizip
        // before the next call, so one block is reused throughout.
        stream.next_out = reinterpret_cast<Bytef*>(compressor_->block.get());
        stream.avail_out = static_cast<uInt>(kCompressedBlockBytes);
        int code = deflate(&stream, flush);
        if (code == Z_STREAM_ERROR) {
            return fail(writer_error(code, "write " + entry_));
        }
        if (auto put = put_compressed(kCompressedBlockBytes - stream.avail_out); !put) {
            return put;
        }
        // Without Z_FINISH the work is done when input is used up and deflate left room; a full
        // block may hold back more output, so the loop runs again.
        bool done = flush == Z_FINISH ? code == Z_STREAM_END
                                      : stream.avail_in == 0 && stream.avail_out != 0;
        if (done) {
            return {};
        }
    }
}

// The compressor is reset only for an entry that uses it: one written from data compressed
// ahead never does.
Status ZipWriter::start_compressing() {
    // begin_file clears compressing_, so zlib is reset once, on the first write or close of each
    // file entry.
    if (compressing_) {
        return {};
    }
    int code = deflateReset(&compressor_->stream);
    if (code != Z_OK) {
        return fail(writer_error(code, "add " + entry_));
    }
    compressing_ = true;
    return {};
}

// Finishes the Deflate stream, whose end bytes open an entry that got no output yet, then gives
// minizip the CRC and size. After compressed parts, start_compressing resets zlib and Z_FINISH
// appends only an empty final block.
Status ZipWriter::close_entry() {
    if (state_ == EntryState::none) {
        return {};
    }
    auto finished = start_compressing();
    if (finished) {
        finished = compress(Z_FINISH);
    }
    // state_ is cleared before minizip is called, so after an error neither the next call nor the
    // destructor closes this entry again.
    bool opened = state_ == EntryState::open;
    state_ = EntryState::none;
    // A finish that failed before any output leaves nothing open in minizip to close.
    if (!opened) {
        return finished;
    }
    // Called even after a failed finish so minizip's entry is closed; the finish error still wins.
    int code = zipCloseFileInZipRaw64(static_cast<zipFile>(handle_), entry_bytes_, entry_crc_);
    if (!finished) {
        return finished;
    }
    if (code == ZIP_BADZIPFILE) {
        // Raised when a size does not fit the 32-bit fields.
        return fail(too_large(entry_));
    }
    if (code != ZIP_OK) {
        return fail(writer_error(code, "write " + entry_));
    }
    return {};
}

Status ZipWriter::begin_file(const std::string& name) {
    if (auto started = start_entry(name); !started) {
        return started;
    }
    // crc32 with no data gives the starting value that write and write_compressed_part build on.
    entry_crc_ = crc32(0, nullptr, 0);
    state_ = EntryState::begun;
    compressing_ = false;
    return {};
}

Status ZipWriter::add_folder(const std::string& name) {
    if (auto started = start_entry(name); !started) {
        return started;
    }
    if (auto opened = open_in_archive(true, false); !opened) {
        return opened;
    }
    // Cleared first because the entry is closed here, and close_entry must not close it again.
    state_ = EntryState::none;
    int code = zipCloseFileInZip(static_cast<zipFile>(handle_));
    if (code != ZIP_OK) {
        return fail(writer_error(code, "write " + entry_));
    }
    return {};
}

// Feeds data into the entry's Deflate stream and CRC; output reaches minizip as each block fills,
// so the header appears with the first output.
Status ZipWriter::write(std::span<const std::byte> data) {
    if (state_ == EntryState::none) {
        return fail(ErrorKind::invalid_input, "no zip entry is open for writing");
    }
    // Written as a difference so nothing overflows; the entry's total size must stay below
    // limits_.entry_size.
    if (data.size() >= limits_.entry_size - entry_bytes_) {
        return fail(too_large(entry_));
    }
    if (auto started = start_compressing(); !started) {
        return started;
    }
    entry_bytes_ += data.size();
    z_stream& stream = compressor_->stream;
    while (!data.empty()) {
        std::size_t chunk = std::min(data.size(), kLargestDeflateInput);
        auto bytes = reinterpret_cast<const Bytef*>(data.data());
        entry_crc_ = crc32_z(entry_crc_, bytes, chunk);
        stream.next_in = const_cast<Bytef*>(bytes);
        stream.avail_in = static_cast<uInt>(chunk);
        if (auto compressed = compress(Z_NO_FLUSH); !compressed) {
            return compressed;
        }
        data = data.subspan(chunk);
    }
    return {};
}

// Stores a whole entry from EntryCompressor in one step: it needs a freshly begun entry, opens it
// with the data's text bit, stores the bytes and closes at once with the data's own size and CRC,
// leaving state none.
Status ZipWriter::write_compressed(const CompressedData& data) {
    if (state_ != EntryState::begun) {
        return fail(ErrorKind::invalid_input, "no zip entry is open for writing");
    }
    if (data.size >= limits_.entry_size) {
        return fail(too_large(entry_));
    }
    if (auto opened = open_in_archive(false, data.text); !opened) {
        return opened;
    }
    entry_bytes_ = data.size;
    entry_crc_ = data.crc;
    if (auto put = put_in_entry(data.bytes.data(), data.bytes.size()); !put) {
        return put;
    }
    state_ = EntryState::none;
    int code = zipCloseFileInZipRaw64(static_cast<zipFile>(handle_), entry_bytes_, entry_crc_);
    if (code == ZIP_BADZIPFILE) {
        return fail(too_large(entry_));
    }
    if (code != ZIP_OK) {
        return fail(writer_error(code, "write " + entry_));
    }
    return {};
}

// Appends a block compressed ahead together with the size and CRC of the data it came from, joined
// to the entry's CRC by crc32_combine. The parts must form one Deflate stream with no final block,
// as compress_block's sync flush gives; close_entry adds the end. Refused once this entry
// compresses its own data through write.
Status ZipWriter::write_compressed_part(std::span<const std::byte> bytes, uint64_t size,
                                        unsigned long crc, bool text) {
    if (state_ == EntryState::none || compressing_) {
        return fail(ErrorKind::invalid_input, "no zip entry is open for compressed parts");
    }
    if (size >= limits_.entry_size - entry_bytes_) {
        return fail(too_large(entry_));
    }
    // The first part's text bit decides the header's.
    if (state_ == EntryState::begun) {
        if (auto opened = open_in_archive(false, text); !opened) {
            return opened;
        }
    }
    entry_bytes_ += size;
    entry_crc_ = crc32_combine(entry_crc_, crc, static_cast<z_off_t>(size));
    return put_in_entry(bytes.data(), bytes.size());
}

// zlib's stream for streamed and block input, and libdeflate's compressor for data given whole.
struct EntryCompressor::State {
    z_stream stream{};
    libdeflate_compressor* whole = nullptr;
    ~State() {
        (void)deflateEnd(&stream);
        libdeflate_free_compressor(whole);
    }
};

Result<std::unique_ptr<EntryCompressor>> EntryCompressor::create() {
    auto state = std::make_unique<State>();
    state->whole = libdeflate_alloc_compressor(kDeflateLevel);
    // A null compressor is taken as a failed allocation.
    if (state->whole == nullptr) {
        return fail(ErrorKind::other, "could not start a compressor: out of memory");
    }
    int code = deflateInit2(&state->stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                            Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        return fail(ErrorKind::other, "could not start a compressor: " + describe_code(code));
    }
    return std::unique_ptr<EntryCompressor>(new EntryCompressor(std::move(state)));
}

EntryCompressor::EntryCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}

EntryCompressor::~EntryCompressor() = default;

// Resets zlib and points out_ at the caller's result, which add and finish then fill; out must
// outlive those calls.
Status EntryCompressor::begin(CompressedData& out) {
    int code = deflateReset(&state_->stream);
    if (code != Z_OK) {
        return fail(ErrorKind::other, "could not compress: " + describe_code(code));
    }
    out = CompressedData{};
    out.crc = crc32(0, nullptr, 0);
    out_ = &out;
    return {};
}

namespace {

// What zlib's streaming encoder marks as text: no byte of the control characters it takes
// for binary (0-6, 14-25, 28-31), and at least one tab, line break or printable byte.
bool looks_like_text(std::span<const std::byte> data) {
    constexpr uint32_t kBinaryControls = 0xf3ffc07fu;
    bool printable = false;
    for (std::byte each : data) {
        auto byte = static_cast<uint8_t>(each);
        if (byte < 32) {
            if ((kBinaryControls >> byte) & 1u) {
                return false;
            }
            printable = printable || byte == 9 || byte == 10 || byte == 13;
        } else {
            printable = true;
        }
    }
    // Data with no bytes at all is not text.
    return printable;
}

}  // namespace

// Compresses all of data in one libdeflate call into a buffer sized to its bound, and takes text
// from looks_like_text because libdeflate judges none. A result of 0 means the output did not fit;
// out_ is not used here.
Status EntryCompressor::compress_whole(std::span<const std::byte> data, CompressedData& out) {
    out.size = data.size();
    out.crc = libdeflate_crc32(0, data.data(), data.size());
    out.text = looks_like_text(data);
    out.bytes.resize(libdeflate_deflate_compress_bound(state_->whole, data.size()));
    std::size_t written = libdeflate_deflate_compress(state_->whole, data.data(), data.size(),
                                                      out.bytes.data(), out.bytes.size());
    if (written == 0) {
        return fail(ErrorKind::other, "could not compress: the output did not fit its bound");
    }
    out.bytes.resize(written);
    return {};
}

// Output grows in the vector; deflateBound of what is pending keeps the steps few.
Status EntryCompressor::run(int flush) {
    // Each round grows the vector by deflateBound of the pending input, at least 4096 bytes, lets
    // deflate write there and trims the unused room. Example: 1000 pending bytes bound under 4096,
    // so 4096 bytes are added.
    z_stream& stream = state_->stream;
    while (true) {
        std::size_t room = std::max<std::size_t>(deflateBound(&stream, stream.avail_in), 4096);
        std::size_t used = out_->bytes.size();
        out_->bytes.resize(used + room);
        stream.next_out = reinterpret_cast<Bytef*>(out_->bytes.data() + used);
        stream.avail_out = static_cast<uInt>(room);
        int code = deflate(&stream, flush);
        out_->bytes.resize(used + room - stream.avail_out);
        if (code == Z_STREAM_ERROR) {
            return fail(ErrorKind::other, "could not compress: " + describe_code(code));
        }
        bool done = flush == Z_FINISH ? code == Z_STREAM_END
                                      : stream.avail_in == 0 && stream.avail_out != 0;
        if (done) {
            return {};
        }
    }
}

// Appends input to the stream started by begin, keeping out's CRC and size current.
Status EntryCompressor::add(std::span<const std::byte> data) {
    z_stream& stream = state_->stream;
    while (!data.empty()) {
        std::size_t chunk = std::min(data.size(), kLargestDeflateInput);
        auto bytes = reinterpret_cast<const Bytef*>(data.data());
        out_->crc = crc32_z(out_->crc, bytes, chunk);
        out_->size += chunk;
        stream.next_in = const_cast<Bytef*>(bytes);
        stream.avail_in = static_cast<uInt>(chunk);
        if (auto compressed = run(Z_NO_FLUSH); !compressed) {
            return compressed;
        }
        data = data.subspan(chunk);
    }
    return {};
}

// Compresses data as a piece of raw Deflate that can follow earlier pieces: zlib is reset, preset
// with the dictionary so matches can reach the preceding data, and ended by a sync flush rather
// than a final block. The result is zlib's text judgement.
Result<bool> EntryCompressor::compress_block(std::span<const std::byte> dictionary,
                                             std::span<const std::byte> data,
                                             std::vector<std::byte>& output) {
    z_stream& stream = state_->stream;
    int code = deflateReset(&stream);
    if (code == Z_OK && !dictionary.empty()) {
        code = deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                    static_cast<uInt>(dictionary.size()));
    }
    if (code != Z_OK) {
        return fail(ErrorKind::other, "could not compress: " + describe_code(code));
    }
    CompressedData block;
    out_ = &block;
    // Moved in and back out so the vector's capacity carries over from block to block.
    block.bytes = std::move(output);
    block.bytes.clear();
    Status compressed{};
    while (compressed && !data.empty()) {
        std::size_t chunk = std::min(data.size(), kLargestDeflateInput);
        stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
        stream.avail_in = static_cast<uInt>(chunk);
        compressed = run(Z_NO_FLUSH);
        data = data.subspan(chunk);
    }
    if (compressed) {
        compressed = run(Z_SYNC_FLUSH);
    }
    // output gets the bytes back even on failure, and out_ is cleared because block dies here.
    output = std::move(block.bytes);
    out_ = nullptr;
    if (!compressed) {
        return fail(std::move(compressed.error()));
    }
    return stream.data_type == Z_TEXT;
}

// Ends the stream started by begin; the text bit is read after zlib has seen all the input.
Status EntryCompressor::finish() {
    auto finished = run(Z_FINISH);
    out_->text = state_->stream.data_type == Z_TEXT;
    return finished;
}

// Closes the last entry, checks that the central directory would start below limits_.field, then
// writes it. handle_ is nulled even on failure, so the writer is finished either way and the
// destructor does nothing.
Status ZipWriter::finish() {
    if (handle_ == nullptr) {
        return fail(ErrorKind::invalid_input, "the zip archive is already finished");
    }
    auto closed = close_entry();
    if (closed && stream_->position >= limits_.field) {
        // The end record holds the central directory's offset in 32 bits.
        closed = fail(ErrorKind::invalid_input,
                      "the archive reaches 4 GiB before its central directory: that needs ZIP64");
    }
    // Runs even after an earlier error, so the handle is released in every case.
    int code = zipClose(static_cast<zipFile>(handle_), nullptr);
    handle_ = nullptr;
    if (!closed) {
        return closed;
    }
    if (code != ZIP_OK) {
        return fail(writer_error(code, "finish the central directory"));
    }
    return {};
}

}  // namespace vt::transfer

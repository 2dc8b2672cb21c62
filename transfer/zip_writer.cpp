#include "transfer/zip_writer.h"

#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>

namespace vt::transfer {
namespace {

// Every entry carries 1980-01-01 00:00:00: MS-DOS date 0x0021, time 0x0000.
constexpr uLong kFixedDosDateTime = 0x0021u << 16;
constexpr uLong kFileMode = 0100644;
constexpr uLong kFolderMode = 040755;
// "Version made by": Unix (3), so readers take the mode from the high 16 bits; ZIP format 2.0.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
constexpr uLong kUtf8NameFlag = 1u << 11;
constexpr int kDeflateLevel = 6;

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

Error too_large(const std::string& name) {
    return make_error(ErrorKind::invalid_input,
                      name + " is too large for a zip entry: 4 GiB or more needs ZIP64");
}

}  // namespace

// The open archive file as minizip sees it; the first system failure is kept so the
// writer can answer with the system's text instead of minizip's bare code.
struct ZipWriter::Stream {
    int fd;
    Env* env;
    std::optional<Error> error;

    void remember(Error failure) {
        if (!error) {
            error = std::move(failure);
        }
    }

    static voidpf open(voidpf opaque, const void*, int) { return opaque; }
    static uLong read(voidpf, voidpf, void*, uLong) { return 0; }
    static uLong write(voidpf, voidpf stream, const void* buffer, uLong size) {
        auto* self = static_cast<Stream*>(stream);
        auto bytes = static_cast<const std::byte*>(buffer);
        uLong done = 0;
        while (done < size) {
            auto written = self->env->write(self->fd, std::span(bytes + done, size - done));
            if (!written) {
                if (written.error().kind == ErrorKind::interrupted) {
                    continue;
                }
                self->remember(std::move(written.error()));
                break;
            }
            done += *written;
        }
        return done;
    }
    static ZPOS64_T tell(voidpf, voidpf stream) {
        auto* self = static_cast<Stream*>(stream);
        off_t at = ::lseek(self->fd, 0, SEEK_CUR);
        if (at < 0) {
            self->remember(os_error(errno));
            return static_cast<ZPOS64_T>(-1);
        }
        return static_cast<ZPOS64_T>(at);
    }
    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* self = static_cast<Stream*>(stream);
        int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
                     : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                        : SEEK_SET;
        if (::lseek(self->fd, static_cast<off_t>(offset), whence) < 0) {
            self->remember(os_error(errno));
            return -1;
        }
        return 0;
    }
    static int close(voidpf, voidpf) { return 0; }  // the descriptor is the caller's
    static int test_error(voidpf, voidpf stream) {
        return static_cast<Stream*>(stream)->error ? 1 : 0;
    }
};

Outcome<std::unique_ptr<ZipWriter>> ZipWriter::create(int fd, Env& env, uint64_t entry_size_limit) {
    auto stream = std::make_unique<Stream>(Stream{fd, &env, std::nullopt});
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Stream::open;
    functions.zread_file = &Stream::read;
    functions.zwrite_file = &Stream::write;
    functions.ztell64_file = &Stream::tell;
    functions.zseek64_file = &Stream::seek;
    functions.zclose_file = &Stream::close;
    functions.zerror_file = &Stream::test_error;
    functions.opaque = stream.get();
    zipFile handle = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
    if (handle == nullptr) {
        if (stream->error) {
            return failure(*stream->error);
        }
        return failure(ErrorKind::other, "could not start the zip archive");
    }
    return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(stream), handle, entry_size_limit));
}

ZipWriter::ZipWriter(std::unique_ptr<Stream> stream, void* handle, uint64_t entry_size_limit)
    : stream_(std::move(stream)), handle_(handle), entry_size_limit_(entry_size_limit) {}

ZipWriter::~ZipWriter() {
    if (handle_ != nullptr) {
        (void)zipClose(static_cast<zipFile>(handle_), nullptr);
    }
}

Error ZipWriter::writer_error(int code, const std::string& doing) {
    if (code == ZIP_ERRNO && stream_->error) {
        return *stream_->error;
    }
    return make_error(ErrorKind::other,
                      "could not " + doing + " in the zip archive: " + describe_code(code));
}

// minizip would write a second entry of the same name without complaint.
Done ZipWriter::claim_name(const std::string& name) {
    if (!names_.insert(name).second) {
        return failure(ErrorKind::already_exists,
                       "the archive already holds an entry named " + name);
    }
    return {};
}

Done ZipWriter::open_entry(const std::string& name, bool folder) {
    if (handle_ == nullptr) {
        return failure(ErrorKind::invalid_input, "the zip archive is already finished");
    }
    if (name.find('\0') != std::string::npos) {
        return failure(unexpected_nul_error());
    }
    if (auto closed = close_entry(); !closed) {
        return closed;
    }
    if (auto claimed = claim_name(name); !claimed) {
        return claimed;
    }
    zip_fileinfo info{};
    info.dosDate = kFixedDosDateTime;
    info.external_fa = (folder ? kFolderMode : kFileMode) << 16;
    int code = zipOpenNewFileInZip4_64(
        static_cast<zipFile>(handle_), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
        folder ? 0 : Z_DEFLATED, folder ? 0 : kDeflateLevel, /*raw=*/0, -MAX_WBITS, DEF_MEM_LEVEL,
        Z_DEFAULT_STRATEGY, /*password=*/nullptr, 0, kMadeByUnix, kUtf8NameFlag,
        /*zip64=*/0);
    if (code != ZIP_OK) {
        return failure(writer_error(code, "add " + name));
    }
    entry_ = name;
    entry_open_ = true;
    entry_bytes_ = 0;
    return {};
}

Done ZipWriter::close_entry() {
    if (!entry_open_) {
        return {};
    }
    entry_open_ = false;
    int code = zipCloseFileInZip(static_cast<zipFile>(handle_));
    if (code == ZIP_BADZIPFILE) {
        // Raised when a size does not fit the 32-bit fields.
        return failure(too_large(entry_));
    }
    if (code != ZIP_OK) {
        return failure(writer_error(code, "write " + entry_));
    }
    return {};
}

Done ZipWriter::begin_file(const std::string& name) {
    return open_entry(name, false);
}

Done ZipWriter::add_folder(const std::string& name) {
    if (auto opened = open_entry(name, true); !opened) {
        return opened;
    }
    return close_entry();
}

Done ZipWriter::write(std::span<const std::byte> data) {
    if (!entry_open_) {
        return failure(ErrorKind::invalid_input, "no zip entry is open for writing");
    }
    if (data.size() >= entry_size_limit_ - entry_bytes_) {
        return failure(too_large(entry_));
    }
    entry_bytes_ += data.size();
    while (!data.empty()) {
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
        int code = zipWriteInFileInZip(static_cast<zipFile>(handle_), data.data(), chunk);
        if (code != ZIP_OK) {
            return failure(writer_error(code, "write " + entry_));
        }
        data = data.subspan(chunk);
    }
    return {};
}

Done ZipWriter::finish() {
    if (handle_ == nullptr) {
        return failure(ErrorKind::invalid_input, "the zip archive is already finished");
    }
    auto closed = close_entry();
    int code = zipClose(static_cast<zipFile>(handle_), nullptr);
    handle_ = nullptr;
    if (!closed) {
        return closed;
    }
    if (code != ZIP_OK) {
        return failure(writer_error(code, "finish the central directory"));
    }
    return {};
}

}  // namespace vt::transfer

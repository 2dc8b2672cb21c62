#include "transfer/zip_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/error.h"
#include "transfer/parallel_digest.h"
#include "transfer/paths.h"
#include "transfer/zip_writer.h"

namespace vt::transfer {
namespace {

constexpr const char* kDefaultStem = "Archive";
constexpr const char* kUnnamedEntry = "item";
// The archive's name while it is written (kTemporaryArchiveName): the work folder is new,
// so the name is free, and it can never be a final name, which ends in ".zip".
// Work folders taken by archives started in the same millisecond push the name on.
constexpr int kWorkFolderAttempts = 10000;
constexpr std::size_t kReadBlock = 256 * 1024;
// Files up to this size are read and compressed ahead on worker threads, whole in memory;
// larger ones stream through the writer.
constexpr uint64_t kAheadFileBytes = 1 << 20;
constexpr unsigned kMostWorkers = 7;
constexpr std::size_t kAheadPerWorker = 8;
// Large files are compressed in blocks of this size, each primed with the Deflate window's
// worth of data before it.
constexpr std::size_t kCompressBlockBytes = 1 << 20;
constexpr std::size_t kDictionaryBytes = 32 * 1024;

std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return name;
    }
    return name.substr(0, dot);
}

struct Identity {
    int64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const FileStatus& status) {
    return {status.device, status.inode};
}

Error special_file_error(const std::string& path) {
    return Error(ErrorKind::unsupported,
                 utf8_lossy(path) + " is neither a file nor a folder and cannot be zipped");
}

// One thing the archive gets, in archive order: a folder entry, a file entry, or the
// failure that ends the job at that point.
struct Step {
    enum class Kind { folder, file, failure };
    Kind kind = Kind::file;
    std::string path;
    std::string entry_name;  // a folder's ends with "/"
    bool small = false;      // a file whose data is compressed ahead, on another thread
    std::optional<Error> error;
    uint64_t size = 0;  // a file's size as listed
};

// Walks the items depth first into the list of steps. It stops at the first failure, which
// becomes the last step: the entries before it are still written, as far as they get.
class Walker {
  public:
    Walker(Env& env, Identity archive, std::vector<Step>& steps)
        : env_(env), archive_(archive), steps_(steps) {}

    bool walk(const std::string& path, const std::string& entry_name) {
        if (path.find('\0') != std::string::npos) {
            return fail(unexpected_nul_error());
        }
        if (ancestors_.empty()) {
            item_ = path;
        }
        // A failed query counts as "not a folder": opening it then reports why.
        auto status = env_.status(path, /*follow_links=*/true);
        if (!status && is_too_deep(path, status.error())) {
            return fail(
                nested_too_deeply_error(item_, parent_of(path).value_or(item_), status.error()));
        }
        if (status && status->is_folder()) {
            return walk_folder(path, entry_name, identity_of(*status));
        }
        if (status && identity_of(*status) == archive_) {
            return true;  // the archive being written never goes into itself
        }
        if (status && !status->is_regular()) {
            return fail(special_file_error(path));
        }
        steps_.push_back({Step::Kind::file, path, entry_name,
                          status && status->size <= kAheadFileBytes, std::nullopt,
                          status ? status->size : 0});
        return true;
    }

  private:
    bool fail(Error error) {
        steps_.push_back({Step::Kind::failure, "", "", false, std::move(error)});
        return false;
    }

    bool walk_folder(const std::string& path, const std::string& entry_name, Identity folder) {
        for (const Identity& open : ancestors_) {
            if (open == folder) {
                // A link back up the tree would repeat it until the path gives out.
                return fail(
                    Error(ErrorKind::invalid_input,
                          utf8_lossy(path) + " leads back into a folder that is being zipped"));
            }
        }
        steps_.push_back({Step::Kind::folder, path, entry_name + "/", false, std::nullopt});
        auto children = env_.list_folder(path);
        if (!children) {
            return fail(at_stage("could not list " + utf8_lossy(path), children.error()));
        }
        ancestors_.push_back(folder);
        for (const std::string& child : *children) {
            if (!walk(join_path(path, child), entry_name + "/" + child)) {
                return false;
            }
        }
        ancestors_.pop_back();
        return true;
    }

    Env& env_;
    Identity archive_;
    std::vector<Step>& steps_;
    std::vector<Identity> ancestors_;
    std::string item_;  // the selected item the walk is in
};

// A small file as a worker prepared it.
struct PackedFile {
    enum class Kind { ready, skip, stream };  // stream: it grew, the writer reads it
    Kind outcome = Kind::ready;
    std::optional<Error> error;  // reported once the entry is begun, as the writer would
    CompressedData data;
};

// Opens a regular file for reading; a named pipe put in the file's place cannot hold the
// job (non-blocking open) and the archive itself is never read. None: skip it.
Result<std::optional<ScopedFd>> open_packed_file(Env& env, const std::string& path,
                                                 Identity archive) {
    auto fd = env.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd) {
        return fail(std::move(fd.error()));
    }
    ScopedFd file(env, *fd);
    auto opened = env.status_of(file.get());
    if (!opened) {
        return fail(std::move(opened.error()));
    }
    if (!opened->is_regular()) {
        return fail(special_file_error(path));
    }
    if (identity_of(*opened) == archive) {
        return std::optional<ScopedFd>();
    }
    return std::optional<ScopedFd>(std::move(file));
}

// Reads `fd` to its end in blocks; `take` gets each block. Interrupted reads are repeated.
template <class Take>
Status read_blocks(Env& env, int fd, std::span<std::byte> buffer, Take&& take) {
    while (true) {
        auto got = env.read(fd, buffer);
        if (!got) {
            if (got.error().kind == ErrorKind::interrupted) {
                continue;
            }
            return fail(std::move(got.error()));
        }
        if (*got == 0) {
            return {};
        }
        if (auto taken = take(buffer.first(*got)); !taken) {
            return taken;
        }
    }
}

PackedFile pack_small_file(Env& env, const std::string& path, Identity archive,
                           EntryCompressor& compressor, std::span<std::byte> buffer) {
    PackedFile packed;
    auto file = open_packed_file(env, path, archive);
    if (!file) {
        packed.error = std::move(file.error());
        return packed;
    }
    if (!file->has_value()) {
        packed.outcome = PackedFile::Kind::skip;
        return packed;
    }
    // Read whole (the buffer holds one byte more than a small file may), then compressed
    // in one step.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = env.read((*file)->get(), buffer.subspan(filled));
        if (!got) {
            if (got.error().kind == ErrorKind::interrupted) {
                continue;
            }
            packed.error = std::move(got.error());
            return packed;
        }
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    if (filled > kAheadFileBytes) {
        return PackedFile{PackedFile::Kind::stream, std::nullopt, {}};
    }
    if (auto compressed = compressor.compress_whole(buffer.first(filled), packed.data);
        !compressed) {
        packed.error = std::move(compressed.error());
    }
    return packed;
}

// Compresses the small files of the steps on worker threads, a bounded number ahead of
// the writer, which takes them in archive order (and packs one itself when none is done).
class AheadCompression {
  public:
    AheadCompression(Env& env, const std::vector<Step>& steps, Identity archive)
        : env_(env), steps_(steps), archive_(archive), position_of_(steps.size()) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].kind == Step::Kind::file && steps[i].small) {
                position_of_[i] = order_.size();
                order_.push_back(i);
            }
        }
        results_.resize(order_.size());
        unsigned cores = usable_processors();
        unsigned workers = std::min<unsigned>(cores - 1, kMostWorkers);
        if (order_.size() < 2 * kAheadPerWorker) {
            workers = std::min<unsigned>(workers, order_.empty() ? 0 : 1);
        }
        window_ = kAheadPerWorker * std::max(workers, 1u);
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers; the writer packs the rest itself
            }
        }
    }

    ~AheadCompression() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    AheadCompression(const AheadCompression&) = delete;
    AheadCompression& operator=(const AheadCompression&) = delete;

    PackedFile take(std::size_t step) {
        std::size_t position = position_of_[step];
        std::unique_lock hold(lock_);
        if (next_claim_ <= position) {
            // Nobody has it yet: pack it here rather than wait.
            next_claim_ = position + 1;
            hold.unlock();
            PackedFile packed = pack(steps_[step].path, writer_compressor_, writer_buffer_);
            hold.lock();
            taken_ = position + 1;
            changed_.notify_all();
            return packed;
        }
        // While a worker is still on this file, the writer packs one further ahead rather
        // than wait: on a busy machine that worker may not run again for a while.
        while (!results_[position].has_value()) {
            if (claimable()) {
                std::size_t ahead = next_claim_++;
                hold.unlock();
                PackedFile packed =
                    pack(steps_[order_[ahead]].path, writer_compressor_, writer_buffer_);
                hold.lock();
                results_[ahead] = std::move(packed);
                continue;
            }
            changed_.wait(hold, [&] { return results_[position].has_value() || claimable(); });
        }
        PackedFile packed = std::move(*results_[position]);
        results_[position].reset();
        taken_ = position + 1;
        changed_.notify_all();
        return packed;
    }

  private:
    PackedFile pack(const std::string& path, std::unique_ptr<EntryCompressor>& compressor,
                    std::unique_ptr<std::byte[]>& buffer) {
        if (!compressor) {
            auto made = EntryCompressor::create();
            if (!made) {
                PackedFile packed;
                packed.error = std::move(made.error());
                return packed;
            }
            compressor = std::move(*made);
            buffer = std::make_unique_for_overwrite<std::byte[]>(kAheadFileBytes + 1);
        }
        return pack_small_file(env_, path, archive_, *compressor,
                               {buffer.get(), kAheadFileBytes + 1});
    }

    void work() {
        std::unique_ptr<EntryCompressor> compressor;
        std::unique_ptr<std::byte[]> buffer;
        std::unique_lock hold(lock_);
        while (true) {
            changed_.wait(hold, [&] { return stopping_ || claimable(); });
            if (stopping_) {
                return;
            }
            std::size_t position = next_claim_++;
            hold.unlock();
            PackedFile packed = pack(steps_[order_[position]].path, compressor, buffer);
            hold.lock();
            results_[position] = std::move(packed);
            changed_.notify_all();
        }
    }

    // Whether a file may be packed ahead now (the lock held).
    bool claimable() const { return next_claim_ < order_.size() && next_claim_ < taken_ + window_; }

    std::size_t kAheadEntries() const {
        return kAheadPerWorker * std::max<std::size_t>(threads_.size(), 1);
    }

    Env& env_;
    const std::vector<Step>& steps_;
    Identity archive_;
    std::vector<std::size_t> order_;        // the small files' step indices
    std::vector<std::size_t> position_of_;  // by step index; only small files' are read
    std::vector<std::optional<PackedFile>> results_;
    std::unique_ptr<EntryCompressor> writer_compressor_;
    std::unique_ptr<std::byte[]> writer_buffer_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t window_ = kAheadPerWorker;  // how far ahead of the writer workers may go
    std::size_t next_claim_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A large file's data compressed in blocks on worker threads, the way parallel gzip tools
// do it: each block is primed with the 32 KiB of data before it, so matches reach back as
// far as in one stream, and ends with a sync flush on a byte boundary, so the blocks'
// outputs join into one Deflate stream; the writer adds the final block.
class BlockCompression {
  public:
    struct Block {
        std::vector<std::byte> input;  // the dictionary (the data before), then the data
        std::size_t dictionary = 0;
        std::vector<std::byte> output;
        unsigned long crc = 0;
        bool text = false;
        std::optional<Error> error;
        bool done = false;
    };

    explicit BlockCompression(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    ~BlockCompression() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    BlockCompression(const BlockCompression&) = delete;
    BlockCompression& operator=(const BlockCompression&) = delete;

    bool running() const { return !threads_.empty(); }
    std::size_t workers() const { return threads_.size(); }

    void submit(std::shared_ptr<Block> block) {
        {
            std::lock_guard hold(lock_);
            queue_.push_back(std::move(block));
        }
        changed_.notify_all();
    }

    void wait(const Block& block) {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return block.done; });
    }

  private:
    static void compress(EntryCompressor& compressor, Block& block) {
        std::span<const std::byte> data(block.input);
        block.crc = crc32_z(crc32(0, nullptr, 0),
                            reinterpret_cast<const Bytef*>(data.data() + block.dictionary),
                            data.size() - block.dictionary);
        auto compressed = compressor.compress_block(data.first(block.dictionary),
                                                    data.subspan(block.dictionary), block.output);
        if (!compressed) {
            block.error = std::move(compressed.error());
            return;
        }
        block.text = *compressed;
    }

    void work() {
        std::unique_ptr<EntryCompressor> compressor;
        std::unique_lock hold(lock_);
        while (true) {
            changed_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            auto block = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            if (!compressor) {
                auto made = EntryCompressor::create();
                if (made) {
                    compressor = std::move(*made);
                } else {
                    block->error = std::move(made.error());
                }
            }
            if (compressor) {
                compress(*compressor, *block);
            }
            hold.lock();
            block->done = true;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Block>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Writes the steps in order: the writer alone decides names, sizes and the archive's bytes.
class Packer {
  public:
    Packer(Env& env, ZipWriter& writer, Identity archive, const UnfinishedArchives& unfinished)
        : env_(env), writer_(writer), archive_(archive), unfinished_(unfinished) {}

    Status write(const std::vector<Step>& steps) {
        AheadCompression ahead(env_, steps, archive_);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            current_ = &step;
            if (auto going_on = not_stopped(); !going_on) {
                return going_on;
            }
            if (step.kind == Step::Kind::failure) {
                return fail(*step.error);
            }
            if (step.kind == Step::Kind::folder) {
                if (auto added = writer_.add_folder(step.entry_name); !added) {
                    return added;
                }
                continue;
            }
            if (auto begun = writer_.begin_file(step.entry_name); !begun) {
                return begun;
            }
            if (!step.small) {
                if (auto streamed = stream_file(step.path); !streamed) {
                    return streamed;
                }
                continue;
            }
            PackedFile packed = ahead.take(i);
            if (packed.error) {
                return fail(std::move(*packed.error));
            }
            Status written{};
            if (packed.outcome == PackedFile::Kind::ready) {
                written = writer_.write_compressed(packed.data);
            } else if (packed.outcome == PackedFile::Kind::stream) {
                written = stream_file(step.path);
            }
            if (!written) {
                return written;
            }
        }
        return {};
    }

    // The step that write() was at when it ended.
    const Step* current() const { return current_; }

  private:
    // A large file's data is compressed in blocks on worker threads, or goes through the
    // writer's own compressor as it is read when there are none.
    Status stream_file(const std::string& path) {
        auto file = open_packed_file(env_, path, archive_);
        if (!file) {
            return fail(std::move(file.error()));
        }
        if (!file->has_value()) {
            return {};
        }
        if (!blocks_) {
            unsigned cores = usable_processors();
            blocks_ = std::make_unique<BlockCompression>(std::min(cores - 1, kMostWorkers));
        }
        if (blocks_->running()) {
            return compress_in_blocks((*file)->get());
        }
        // One read buffer for the whole archive, never cleared: reads overwrite it.
        if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::byte[]>(kReadBlock);
        }
        return read_blocks(env_, (*file)->get(), {buffer_.get(), kReadBlock},
                           [&](std::span<std::byte> block) -> Status {
                               if (auto going_on = not_stopped(); !going_on) {
                                   return going_on;
                               }
                               return writer_.write(block);
                           });
    }

    // The exit stops a job between blocks, so that it ends (and answers) at once.
    Status not_stopped() const {
        if (unfinished_.stopping()) {
            return fail(ErrorKind::other, kArchiveStoppedText);
        }
        return {};
    }

    // Reads the file to its end in blocks, a bounded number compressing at a time, and
    // hands their outputs to the writer in order.
    Status compress_in_blocks(int fd) {
        using Block = BlockCompression::Block;
        std::deque<std::shared_ptr<Block>> in_flight;
        std::size_t most_in_flight = 2 * blocks_->workers();
        std::vector<std::byte> tail;  // the last 32 KiB read, the next block's dictionary
        bool at_end = false;
        while (!at_end || !in_flight.empty()) {
            while (!at_end && in_flight.size() < most_in_flight) {
                auto block = std::make_shared<Block>();
                block->input = tail;
                block->dictionary = tail.size();
                block->input.resize(tail.size() + kCompressBlockBytes);
                std::size_t filled = 0;
                while (filled < kCompressBlockBytes) {
                    auto got = env_.read(
                        fd, std::span(block->input)
                                .subspan(block->dictionary + filled, kCompressBlockBytes - filled));
                    if (!got) {
                        if (got.error().kind == ErrorKind::interrupted) {
                            continue;
                        }
                        drain(in_flight);
                        return fail(std::move(got.error()));
                    }
                    if (*got == 0) {
                        at_end = true;
                        break;
                    }
                    filled += *got;
                }
                block->input.resize(block->dictionary + filled);
                if (filled == 0) {
                    break;
                }
                std::size_t keep = std::min<std::size_t>(block->input.size(), kDictionaryBytes);
                tail.assign(block->input.end() - static_cast<std::ptrdiff_t>(keep),
                            block->input.end());
                blocks_->submit(block);
                in_flight.push_back(std::move(block));
            }
            if (in_flight.empty()) {
                break;
            }
            auto block = std::move(in_flight.front());
            in_flight.pop_front();
            blocks_->wait(*block);
            Status written = not_stopped();
            if (written) {
                written = block->error ? Status(fail(std::move(*block->error)))
                                       : writer_.write_compressed_part(
                                             block->output, block->input.size() - block->dictionary,
                                             block->crc, block->text);
            }
            if (!written) {
                drain(in_flight);
                return written;
            }
        }
        return {};
    }

    // Blocks still compressing refer to nothing of ours, but are waited for all the same,
    // so that no work of a failed entry outlives it.
    void drain(std::deque<std::shared_ptr<BlockCompression::Block>>& in_flight) {
        for (auto& block : in_flight) {
            blocks_->wait(*block);
        }
        in_flight.clear();
    }

    Env& env_;
    ZipWriter& writer_;
    Identity archive_;
    const UnfinishedArchives& unfinished_;
    std::unique_ptr<std::byte[]> buffer_;
    std::unique_ptr<BlockCompression> blocks_;
    const Step* current_ = nullptr;
};

// What the listing already shows the archive cannot hold without ZIP64, found before anything
// is written: the writer checks the same limits, and the offsets, as it writes.
Status check_limits(const std::vector<Step>& steps, const ZipLimits& limits) {
    uint64_t entries = 0;
    for (const Step& step : steps) {
        if (step.kind != Step::Kind::failure) {
            ++entries;
        }
    }
    if (entries > limits.entries) {
        return fail(too_many_entries_error(entries, limits));
    }
    for (const Step& step : steps) {
        if (step.kind != Step::Kind::file) {
            continue;
        }
        if (step.size >= limits.entry_size) {
            return fail(entry_too_large_error(utf8_lossy(step.entry_name)));
        }
        if (deflate_worst_case(step.size) >= limits.field) {
            return fail(compressed_too_large_error(utf8_lossy(step.entry_name), true));
        }
    }
    return {};
}

// Creates "zip-<ms>" exclusively; a name already taken moves on to the next value.
Result<std::string> make_work_folder(Env& env, const std::string& parent, uint64_t now_ms) {
    Error last = os_error(EEXIST);
    for (int attempt = 0; attempt < kWorkFolderAttempts; ++attempt) {
        std::string folder =
            join_path(parent, kArchiveFolderPrefix + std::to_string(now_ms + attempt));
        auto made = env.make_folder(folder, 0777);
        if (made) {
            return folder;
        }
        if (made.error().kind != ErrorKind::already_exists) {
            return fail(std::move(made.error()));
        }
        last = std::move(made.error());
    }
    return fail(std::move(last));
}

// A system error met while an item's entry was written: the archive named where the disk is
// full, the item in any case. Failures of the walk carry their own stage.
Error adding_error(const Step* step, const std::string& archive, const Error& error) {
    if (step == nullptr || step->kind == Step::Kind::failure) {
        return error;
    }
    return at_stage(
        is_disk_full(error)
            ? "could not write " + utf8_lossy(archive) + " while adding " + utf8_lossy(step->path)
            : "could not add " + utf8_lossy(step->path) + " to the archive",
        error);
}

// The longest file name the work folder's file system takes.
size_t name_limit(const std::string& folder) {
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

}  // namespace

std::string archive_name_for(const std::vector<std::string>& paths, size_t name_limit) {
    constexpr std::string_view kExtension = ".zip";
    std::string stem = kDefaultStem;
    if (paths.size() == 1) {
        if (auto name = file_name_of(paths.front())) {
            stem = utf8_lossy(stem_of(*name));
        }
    }
    // A long name is cut before a whole character, so what is left stays valid text.
    size_t room = name_limit > kExtension.size() ? name_limit - kExtension.size() : 1;
    if (stem.size() > room) {
        size_t cut = room;
        while (cut > 1 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        stem.resize(cut);
    }
    return stem + std::string(kExtension);
}

std::string entry_name_for(const std::string& path) {
    auto name = file_name_of(path);
    return name ? *name : std::string(kUnnamedEntry);
}

vt::Result<std::string> build_zip_archive(const std::vector<std::string>& paths,
                                          const ZipJobOptions& options) {
    Env& env = *options.env;
    if (paths.empty()) {
        return vt::fail(ErrorKind::invalid_input, kNothingToCompressText);
    }
    auto capture = options.capture_folder();
    if (!capture) {
        return vt::fail(std::move(capture.error()));
    }
    auto folder = make_work_folder(env, *capture, options.now_ms());
    if (!folder) {
        return vt::fail(
            at_stage("could not create a work folder in " + utf8_lossy(*capture), folder.error()));
    }
    const std::string final_path = join_path(*folder, archive_name_for(paths, name_limit(*folder)));
    const std::string archive_path = join_path(*folder, kTemporaryArchiveName);
    UnfinishedArchives& unfinished = *options.unfinished;
    if (auto listed = unfinished.add(archive_path); !listed) {
        (void)env.remove_folder(*folder);
        return vt::fail(std::move(listed.error()));
    }
    // Until the archive has its name, any way out removes it and the work folder.
    struct Cleanup {
        Env& env;
        UnfinishedArchives& unfinished;
        const std::string& archive;
        const std::string& folder;
        bool armed = true;
        ~Cleanup() {
            if (armed) {
                unfinished.discard(env, archive);
                (void)env.remove_folder(folder);
            }
        }
    } cleanup{env, unfinished, archive_path, *folder};
    auto fd = env.open(archive_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (!fd) {
        return vt::fail(at_stage("could not create " + utf8_lossy(final_path), fd.error()));
    }
    // Closed by hand at the end, where a failed close is still the job's failure.
    struct ArchiveFile {
        Env& env;
        int fd;
        ~ArchiveFile() {
            if (fd >= 0) {
                (void)env.close(fd);
            }
        }
        int get() const { return fd; }
    } archive{env, *fd};
    auto archive_status = env.status_of(archive.get());
    if (!archive_status) {
        return vt::fail(std::move(archive_status.error()));
    }
    std::vector<Step> steps;
    Walker walker(env, identity_of(*archive_status), steps);
    for (const std::string& path : paths) {
        if (!walker.walk(path, entry_name_for(path))) {
            break;
        }
    }
    if (auto fits = check_limits(steps, options.limits); !fits) {
        return vt::fail(std::move(fits.error()));
    }
    auto writer = ZipWriter::create(archive.get(), env, options.limits);
    if (!writer) {
        return vt::fail(std::move(writer.error()));
    }
    Packer packer(env, **writer, identity_of(*archive_status), unfinished);
    if (auto written = packer.write(steps); !written) {
        return vt::fail(adding_error(packer.current(), final_path, written.error()));
    }
    if (auto finished = (*writer)->finish(); !finished) {
        return vt::fail(at_stage("could not write " + utf8_lossy(final_path), finished.error()));
    }
    int raw = std::exchange(archive.fd, -1);
    if (auto closed = env.close(raw); !closed) {
        return vt::fail(at_stage("could not write " + utf8_lossy(final_path), closed.error()));
    }
    if (auto named = unfinished.finish(env, archive_path, final_path); !named) {
        return vt::fail(std::move(named.error()));
    }
    cleanup.armed = false;
    return final_path;
}

}  // namespace vt::transfer

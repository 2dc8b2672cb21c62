#include "transfer/fingerprint.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "transfer/durable.h"
#include "transfer/parallel_digest.h"
#include "transfer/paths.h"
#include "transfer/plan.h"

extern "C" {
#include "blake3.h"
// The assembly kernels; referencing them makes the link fail when they are missing.
void blake3_hash_many_sse2(const uint8_t* const*, size_t, size_t, const uint32_t*, uint64_t, bool,
                           uint8_t, uint8_t, uint8_t, uint8_t*);
void blake3_hash_many_sse41(const uint8_t* const*, size_t, size_t, const uint32_t*, uint64_t, bool,
                            uint8_t, uint8_t, uint8_t, uint8_t*);
void blake3_hash_many_avx2(const uint8_t* const*, size_t, size_t, const uint32_t*, uint64_t, bool,
                           uint8_t, uint8_t, uint8_t, uint8_t*);
void blake3_hash_many_avx512(const uint8_t* const*, size_t, size_t, const uint32_t*, uint64_t, bool,
                             uint8_t, uint8_t, uint8_t, uint8_t*);
size_t blake3_simd_degree(void);
}

namespace vt::transfer {

Blake3Kernels blake3_kernels_linked() {
    // Taking the addresses makes the link fail when a kernel is not built in.
    const void* volatile kernels[] = {reinterpret_cast<const void*>(&blake3_hash_many_sse2),
                                      reinterpret_cast<const void*>(&blake3_hash_many_sse41),
                                      reinterpret_cast<const void*>(&blake3_hash_many_avx2),
                                      reinterpret_cast<const void*>(&blake3_hash_many_avx512)};
    return {kernels[0] != nullptr, kernels[1] != nullptr, kernels[2] != nullptr,
            kernels[3] != nullptr, blake3_simd_degree()};
}

std::optional<FingerprintTime> normalize_time(const RawTime& time) {
    int64_t seconds = time.seconds;
    int64_t nanoseconds = time.nanoseconds;
    if (seconds <= 0 && seconds > std::numeric_limits<int64_t>::min() &&
        nanoseconds >= -999'999'999 && nanoseconds <= -1) {
        seconds -= 1;
        nanoseconds += 1'000'000'000;
    }
    if (nanoseconds < 0 || nanoseconds > 999'999'999) {
        return std::nullopt;
    }
    return FingerprintTime{seconds, static_cast<uint32_t>(nanoseconds)};
}

namespace {

// The relative path by components: the path's components after the root's.
void fill_relative_path(FingerprintEntry& entry, const std::string& root, const std::string& path) {
    auto root_parts = path_components(root);
    auto parts = path_components(path);
    bool under = parts.size() >= root_parts.size() &&
                 std::equal(root_parts.begin(), root_parts.end(), parts.begin());
    if (under) {
        for (size_t i = root_parts.size(); i < parts.size(); ++i) {
            if (!entry.relative_path.empty()) {
                entry.relative_path += '/';
            }
            entry.relative_path += parts[i];
        }
    }
}

// The common case without splitting either path: `path` is `root`, "/" and a rest that has
// no empty or "." component, so the rest is already the relative path by components.
std::optional<std::string_view> plain_rest(std::string_view root, std::string_view path) {
    if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
        path[root.size()] != '/') {
        return std::nullopt;
    }
    std::string_view rest = path.substr(root.size() + 1);
    if (rest.front() == '/' || rest.back() == '/' || rest == "." || rest.starts_with("./") ||
        rest.ends_with("/.") || rest.find("//") != std::string_view::npos ||
        rest.find("/./") != std::string_view::npos) {
        return std::nullopt;
    }
    return rest;
}

}  // namespace

FingerprintEntry fingerprint_entry(const std::string& root, const std::string& path,
                                   const FileStatus& status, uint8_t kind,
                                   std::optional<Digest> digest) {
    FingerprintEntry entry;
    if (auto rest = plain_rest(root, path)) {
        entry.relative_path = *rest;
    } else {
        fill_relative_path(entry, root, path);
    }
    entry.modified = normalize_time(status.modified);
    if (status.created) {
        entry.created = normalize_time(*status.created);
    }
    entry.size = status.size;
    entry.mode = status.mode & 0xFFFF;
    entry.kind = kind;
    entry.digest = digest;
    return entry;
}

namespace {

// One buffer per thread for every file it copies or hashes; never cleared: every byte
// hashed or written was read into it first.
std::byte* thread_buffer() {
    thread_local auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
    return buffer.get();
}

// Reads to the end of the source (writing each block to the target when there is one) and
// hashes what it read. With `known_length`, the length the file's status gave, the loop
// ends as soon as that many bytes were read instead of asking for the end with one read
// more: whatever the file holds beyond it appeared after that status was taken, which the
// fresh fingerprint of the verification tells by the status it takes again.
Result<Digest> hash_loop(Env& env, int source_fd, int target_fd,
                         std::optional<uint64_t> known_length = std::nullopt,
                         uint64_t* copied = nullptr, bool* in_one_read = nullptr) {
    int reads = 0;
    std::byte* buffer = thread_buffer();
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    uint64_t total = 0;
    while (!known_length || *known_length == 0 || total != *known_length) {
        auto got = env.read(source_fd, {buffer, kCopyBufferSize});
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        if (target_fd >= 0) {
            size_t written = 0;
            while (written < *got) {
                auto put = env.write(target_fd, {buffer + written, *got - written});
                if (!put) {
                    if (put.error().os_code == EINTR) {
                        continue;
                    }
                    return fail(put.error());
                }
                if (*put == 0) {
                    return fail(Error(ErrorKind::other, "failed to write whole buffer"));
                }
                written += *put;
            }
        }
        blake3_hasher_update(&hasher, buffer, *got);
        total += *got;
        ++reads;
    }
    if (copied) {
        *copied = total;
    }
    if (in_one_read) {
        *in_one_read = reads <= 1;
    }
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

}  // namespace

Result<WrittenCopy> copy_and_hash_written(Env& env, int source_fd, int target_fd, uint64_t length) {
    WrittenCopy written;
    auto digest = hash_loop(env, source_fd, target_fd, length, &written.length, &written.in_buffer);
    if (!digest) {
        return fail(digest.error());
    }
    written.digest = *digest;
    return written;
}

Result<size_t> read_fully_at(Env& env, int fd, uint64_t offset, std::span<std::byte> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        auto got = env.read_at(fd, offset + done, buffer.subspan(done));
        if (!got) {
            if (got.error().kind == ErrorKind::interrupted) {
                continue;
            }
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        done += *got;
    }
    return done;
}

namespace {

Digest digest_of(std::span<const std::byte> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

// The digest of what `fd` reads from its start, up to `length` bytes or its end.
Result<Digest> hash_reads(Env& env, int fd, std::span<std::byte> buffer, uint64_t length) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    uint64_t offset = 0;
    while (offset < length) {
        const size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
        auto got = read_fully_at(env, fd, offset, buffer.first(wanted));
        if (!got) {
            return fail(got.error());
        }
        blake3_hasher_update(&hasher, buffer.data(), *got);
        offset += *got;
        if (*got < wanted) {
            break;
        }
    }
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

}  // namespace

Result<Digest> read_back_written(Env& env, int fd, const WrittenCopy& written,
                                 uint64_t landed_size) {
    if (written.in_buffer && written.digest && landed_size == written.length) {
        thread_local auto landed_bytes =
            std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
        auto got = read_fully_at(env, fd, 0, {landed_bytes.get(), written.length});
        if (!got) {
            return fail(got.error());
        }
        if (*got == written.length &&
            std::memcmp(landed_bytes.get(), thread_buffer(), written.length) == 0) {
            return *written.digest;
        }
        return digest_of({landed_bytes.get(), *got});
    }
    return hash_whole_file(env, fd, landed_size);
}

Result<Digest> hash_file_of_length(Env& env, int fd, uint64_t length) {
    return hash_loop(env, fd, -1, length);
}

Result<Digest> hash_file_contents(Env& env, int fd) {
    return hash_loop(env, fd, -1);
}

Result<Digest> copy_and_hash_file(Env& env, int source_fd, int target_fd) {
    return hash_loop(env, source_fd, target_fd);
}

namespace {

// Refusals that say this pair of files cannot be copied inside the system at all.
bool refuses_system_copy(const Error& error) {
    return error.kind == ErrorKind::unsupported || error.kind == ErrorKind::cross_device ||
           error.os_code == EINVAL || error.os_code == ENOSYS || error.os_code == EOPNOTSUPP;
}

// Moves up to `max_bytes` from the source's offset to the target's, advancing both; 0 at the
// end of the source.
using RegionMover = Result<size_t> (*)(Env& env, int source_fd, int target_fd, size_t max_bytes);

Result<size_t> move_inside_system(Env& env, int source_fd, int target_fd, size_t max_bytes) {
    return env.copy_range(source_fd, target_fd, max_bytes);
}

Result<size_t> move_through_buffer(Env& env, int source_fd, int target_fd, size_t max_bytes) {
    std::byte* buffer = thread_buffer();
    auto got = env.read(source_fd, {buffer, std::min(max_bytes, kCopyBufferSize)});
    if (!got || *got == 0) {
        return got;
    }
    if (auto written = write_whole(env, target_fd, {buffer, *got}); !written) {
        return fail(written.error());
    }
    return *got;
}

// Copies every byte from both offsets on, holes included (they arrive as written zeros).
Result<bool> copy_every_byte(Env& env, int source_fd, int target_fd, const SystemCopyProgress& on,
                             RegionMover move) {
    uint64_t moved = 0;
    while (true) {
        auto got = move(env, source_fd, target_fd, kSystemCopyChunk);
        if (!got) {
            if (got.error().kind == ErrorKind::interrupted) {
                continue;
            }
            if (moved == 0 && refuses_system_copy(got.error())) {
                return false;
            }
            return fail(got.error());
        }
        if (*got == 0) {
            // Some file systems report nothing to copy for files they generate on reading.
            return moved > 0;
        }
        moved += *got;
        if (on.copied) {
            on.copied(moved);
        }
    }
}

// Puts both descriptors back at `offset` after a system copy that moved nothing, so that
// the caller can copy through a buffer from there.
Result<bool> nothing_copied(Env& env, int source_fd, int target_fd, uint64_t offset) {
    for (int fd : {source_fd, target_fd}) {
        if (auto back = env.seek(fd, static_cast<int64_t>(offset), SEEK_SET); !back) {
            return fail(back.error());
        }
    }
    return false;
}

// copy_file_in_system with each region moved by `move`.
Result<bool> copy_regions(Env& env, int source_fd, int target_fd, const SystemCopyProgress& on,
                          RegionMover move) {
    // Data only, region by region, so that the copy keeps the source's holes; both files
    // must start at the same offset for the regions to land where they were.
    auto start = env.seek(source_fd, 0, SEEK_CUR);
    auto target_start = start ? env.seek(target_fd, 0, SEEK_CUR) : start;
    if (!start || !target_start || *start != *target_start) {
        return copy_every_byte(env, source_fd, target_fd, on, move);
    }
    uint64_t position = *start;
    uint64_t moved = 0;
    while (true) {
        auto data = env.seek(source_fd, static_cast<int64_t>(position), SEEK_DATA);
        if (!data && data.error().os_code == ENXIO) {
            // Only a hole is left: the copy takes the source's length without a write.
            auto length = env.seek(source_fd, 0, SEEK_END);
            if (!length) {
                return fail(length.error());
            }
            if (*length > position) {
                if (auto sized = env.resize(target_fd, *length); !sized) {
                    if (moved == 0 && refuses_system_copy(sized.error())) {
                        return nothing_copied(env, source_fd, target_fd, *start);
                    }
                    return fail(sized.error());
                }
                if (on.hole) {
                    on.hole(position, *length);
                }
                if (on.copied) {
                    on.copied(*length);
                }
                return true;
            }
            return moved > 0 || position > *start;
        }
        if (!data) {
            if (moved == 0 && position == *start) {
                // No holes told apart here: copy every byte.
                if (auto back = env.seek(source_fd, static_cast<int64_t>(*start), SEEK_SET);
                    !back) {
                    return fail(back.error());
                }
                return copy_every_byte(env, source_fd, target_fd, on, move);
            }
            return fail(data.error());
        }
        auto hole = env.seek(source_fd, static_cast<int64_t>(*data), SEEK_HOLE);
        if (!hole) {
            return fail(hole.error());
        }
        // Both files at the region's start: the target skips the hole without writing it.
        for (int fd : {source_fd, target_fd}) {
            if (auto at = env.seek(fd, static_cast<int64_t>(*data), SEEK_SET); !at) {
                return fail(at.error());
            }
        }
        if (*data > position && on.hole) {
            on.hole(position, *data);
        }
        position = *data;
        while (position < *hole) {
            auto got = move(env, source_fd, target_fd,
                            std::min<uint64_t>(kSystemCopyChunk, *hole - position));
            if (!got) {
                if (got.error().kind == ErrorKind::interrupted) {
                    continue;
                }
                if (moved == 0 && refuses_system_copy(got.error())) {
                    return nothing_copied(env, source_fd, target_fd, *start);
                }
                return fail(got.error());
            }
            if (*got == 0) {
                // The source ended early (it shrank), or the file system generates its
                // contents on reading and has nothing to copy.
                if (moved == 0) {
                    return nothing_copied(env, source_fd, target_fd, *start);
                }
                return true;
            }
            moved += *got;
            position += *got;
            if (on.copied) {
                on.copied(position);
            }
        }
    }
}

}  // namespace

Result<bool> copy_file_in_system(Env& env, int source_fd, int target_fd,
                                 const SystemCopyProgress& on) {
    return copy_regions(env, source_fd, target_fd, on, move_inside_system);
}

Result<bool> copy_file_through_buffer(Env& env, int source_fd, int target_fd) {
    return copy_regions(env, source_fd, target_fd, {}, move_through_buffer);
}

Result<Digest> hash_file_from_start(Env& env, int fd) {
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kReadBackBlock);
    return hash_reads(env, fd, {buffer.get(), kReadBackBlock},
                      std::numeric_limits<uint64_t>::max());
}

void sort_names(std::vector<std::string>& names) {
    // std::string compares char_traits<char>, which compares as unsigned char.
    std::sort(names.begin(), names.end());
}

namespace {

// The digests of the files a tree walk finds, taken on helper threads while the walk goes
// on: listing and status queries are quick, opening and reading each file is most of a
// fresh fingerprint's time. Helpers start only once the walk has found a few files, so a
// small tree is hashed on the walking thread alone, after its walk, and only as many as
// there are processors free then (two on a machine kept busy); they take the files in
// walk order a batch at a time and are woken once per batch, so that the walk does not
// wait for them. Large files are left to the walking thread, which hashes each of them on
// several threads (hash_whole_file).
class TreeFileDigests {
  public:
    explicit TreeFileDigests(Env& env) : env_(env) {}
    ~TreeFileDigests() { stop_helpers(); }
    TreeFileDigests(const TreeFileDigests&) = delete;
    TreeFileDigests& operator=(const TreeFileDigests&) = delete;

    void add(size_t entry, std::string path, uint64_t size) {
        if (size >= kParallelDigestMinimum) {
            large_.push_back({entry, std::move(path), size});
            return;
        }
        size_t waiting = 0;
        {
            std::lock_guard lock(mutex_);
            small_.push_back({entry, std::move(path), size});
            waiting = small_.size() - next_;
        }
        if (waiting % kBatch == 0) {
            if (!helpers_decided_) {
                helpers_decided_ = true;
                start_helpers();
            }
            changed_.notify_one();
        }
    }

    // True once a file failed: the walk can stop, since that failure comes first.
    bool failed() {
        std::lock_guard lock(mutex_);
        return failure_.has_value();
    }

    // Hashes what is left, waits for the helpers and puts each digest into its entry. The
    // first failure in walk order, if any, with its entry's index.
    std::optional<std::pair<size_t, Error>> finish(std::vector<FingerprintEntry>& entries) {
        {
            std::lock_guard lock(mutex_);
            walk_done_ = true;
        }
        changed_.notify_all();
        for (Job& job : large_) {
            if (!hash_if_needed(job)) {
                break;
            }
        }
        hash_small_files();
        stop_helpers();
        std::optional<std::pair<size_t, Error>> first;
        auto take = [&](Job& job) {
            if (job.error && (!first || job.entry < first->first)) {
                first.emplace(job.entry, *job.error);
            } else if (job.digest) {
                entries[job.entry].digest = job.digest;
            }
        };
        std::ranges::for_each(small_, take);
        std::ranges::for_each(large_, take);
        return first;
    }

  private:
    static constexpr size_t kBatch = 8;
    static constexpr unsigned kHelpersOnABusyMachine = 2;

    struct Job {
        size_t entry;
        std::string path;
        uint64_t size;
        std::optional<Digest> digest;
        std::optional<Error> error;
    };

    // As many as there are processors free now, and two on a machine kept busy: the
    // scheduler shares a busy processor among programs rather than threads, so two helpers
    // still get a good part of two of them (the fresh pass of 10,000 small files takes a
    // third less time with every processor busy), while more of them only hand work around.
    void start_helpers() {
        unsigned count =
            std::min(digest_threads() - 1, std::max(spare_processors(), kHelpersOnABusyMachine));
        for (unsigned i = 0; i < count; ++i) {
            try {
                helpers_.emplace_back([this] { hash_small_files(/*wait_for_more=*/true); });
            } catch (const std::system_error&) {
                break;  // the walking thread hashes the rest
            }
        }
    }

    void stop_helpers() {
        {
            std::lock_guard lock(mutex_);
            walk_done_ = true;
        }
        changed_.notify_all();
        for (auto& helper : helpers_) {
            helper.join();
        }
        helpers_.clear();
    }

    // Hashes a file unless a file before it failed already (false: nothing more to do).
    bool hash_if_needed(Job& job) {
        {
            std::lock_guard lock(mutex_);
            if (failure_ && job.entry > *failure_) {
                return false;
            }
        }
        hash(job);
        if (job.error) {
            std::lock_guard lock(mutex_);
            if (!failure_ || job.entry < *failure_) {
                failure_ = job.entry;
            }
        }
        return true;
    }

    void hash(Job& job) {
        auto fd = env_.open(job.path, kReadOnlyItemFlags);
        if (!fd) {
            job.error = std::move(fd.error());
            return;
        }
        auto digest = hash_whole_file(env_, *fd, job.size);
        (void)env_.close(*fd);
        if (digest) {
            job.digest = *digest;
        } else {
            job.error = std::move(digest.error());
        }
    }

    // Takes the small files a batch at a time, in walk order; a helper waits for a whole
    // batch until the walk is done. A file after a failed one is not hashed.
    void hash_small_files(bool wait_for_more = false) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (wait_for_more) {
                changed_.wait(lock, [&] {
                    return failure_ || walk_done_ || small_.size() - next_ >= kBatch;
                });
            }
            if (next_ >= small_.size() || (failure_ && small_[next_].entry > *failure_)) {
                return;
            }
            // Taken under the lock: the walk may be adding files. A deque keeps its
            // elements in place as it grows, so the jobs can be worked on without it.
            std::array<Job*, kBatch> batch{};
            size_t count = std::min(small_.size() - next_, kBatch);
            for (size_t i = 0; i < count; ++i) {
                batch[i] = &small_[next_++];
            }
            lock.unlock();
            for (size_t i = 0; i < count; ++i) {
                if (!hash_if_needed(*batch[i])) {
                    break;
                }
            }
            lock.lock();
        }
    }

    Env& env_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> small_;
    size_t next_ = 0;  // the first small file no thread has taken
    bool walk_done_ = false;
    std::optional<size_t> failure_;  // the entry of the first file that failed so far
    std::vector<Job> large_;         // the walking thread's alone
    bool helpers_decided_ = false;   // the walking thread's alone
    std::vector<std::thread> helpers_;
};

// The walk of fingerprint_tree: the entries in walk order, each file's digest left to
// `digests`. The first failure of the walk itself is returned.
Status walk_tree(Env& env, const std::string& root, const std::string& path,
                 std::vector<FingerprintEntry>& entries, TreeFileDigests& digests) {
    if (digests.failed()) {
        return {};  // a file before this point failed: that failure is the result
    }
    auto status = env.status(path, false);
    if (!status) {
        return fail(status.error());
    }
    if (status->is_symlink()) {
        return fail(ErrorKind::unsupported, "symbolic links are not supported");
    }
    if (!status->is_regular() && !status->is_folder()) {
        return fail(ErrorKind::unsupported, "unsupported filesystem item");
    }
    if (status->is_regular()) {
        digests.add(entries.size(), path, status->size);
        entries.push_back(fingerprint_entry(root, path, *status, 0, std::nullopt));
        return {};
    }
    entries.push_back(fingerprint_entry(root, path, *status, 1, std::nullopt));
    auto names = env.list_folder(path);
    if (!names) {
        return fail(names.error());
    }
    sort_names(*names);
    for (const auto& name : *names) {
        if (auto walked = walk_tree(env, root, join_path(path, name), entries, digests); !walked) {
            return walked;
        }
    }
    return {};
}

}  // namespace

Status fingerprint_tree(Env& env, const std::string& root, const std::string& path,
                        std::vector<FingerprintEntry>& entries) {
    size_t first_entry = entries.size();
    TreeFileDigests digests(env);
    Status walked = walk_tree(env, root, path, entries, digests);
    if (auto failed = digests.finish(entries)) {
        // Entries from the failed file on were listed after it: as if the walk ended there.
        entries.resize(std::max(failed->first, first_entry));
        return fail(std::move(failed->second));
    }
    return walked;
}

Result<std::vector<FingerprintEntry>> fingerprint_after_transfer(Env& env, int64_t device,
                                                                 uint64_t inode,
                                                                 const std::string& source,
                                                                 size_t expected_entries) {
    if (auto same = verify_identity(env, device, inode, source); !same) {
        return fail(same.error());
    }
    std::vector<FingerprintEntry> fresh;
    fresh.reserve(expected_entries);
    if (auto walked = fingerprint_tree(env, source, source, fresh); !walked) {
        return fail(source_changed_error(source, walked.error()));
    }
    return fresh;
}

Status compare_fingerprints(const std::string& source, const std::vector<FingerprintEntry>& fresh,
                            const std::vector<FingerprintEntry>& recorded) {
    if (fresh != recorded) {
        return fail(changed_during_transfer_error(source));
    }
    return {};
}

Error changed_during_transfer_error(const std::string& source) {
    return source_changed_error(source, "contents or metadata changed during the transfer");
}

Status verify_transfer(Env& env, int64_t device, uint64_t inode, const std::string& source,
                       const std::vector<FingerprintEntry>& recorded) {
    auto fresh = fingerprint_after_transfer(env, device, inode, source, recorded.size());
    if (!fresh) {
        return fail(fresh.error());
    }
    return compare_fingerprints(source, *fresh, recorded);
}

}  // namespace vt::transfer

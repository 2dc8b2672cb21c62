#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/env.h"
#include "transfer/error.h"

namespace vt::transfer {

struct FingerprintTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool operator==(const FingerprintTime&) const = default;
};

using Digest = std::array<uint8_t, 32>;

struct FingerprintEntry {
    std::string relative_path;  // components joined by "/"; empty for the root
    std::optional<FingerprintTime> modified;
    std::optional<FingerprintTime> created;
    uint64_t size = 0;
    uint32_t mode = 0;
    uint8_t kind = 0;  // 1 folder, 0 file
    std::optional<Digest> digest;
    bool operator==(const FingerprintEntry&) const = default;
};

inline constexpr size_t kCopyBufferSize = 65536;
// Files at least this large are copied inside the system and hashed as they landed.
inline constexpr uint64_t kSystemCopyMinimum = 4 << 20;
// Small enough that the copy's read-back starts soon after the copy does.
inline constexpr size_t kSystemCopyChunk = 16 << 20;
inline constexpr size_t kReadBackBlock = 1 << 20;

// Negative nanoseconds are folded into the seconds; what stays out of range is absent.
std::optional<FingerprintTime> normalize_time(const RawTime& time);

FingerprintEntry fingerprint_entry(const std::string& root, const std::string& path,
                                   const FileStatus& status, uint8_t kind,
                                   std::optional<Digest> digest);

Result<Digest> hash_file_contents(Env& env, int fd);
// Writes every byte it reads and hashes that same buffer: one pass over the data.
Result<Digest> copy_and_hash_file(Env& env, int source_fd, int target_fd);
// The same two loops for a file whose status gave `length`: they end once that many bytes
// were read (a file that turns out longer is read on to its end), which spares a small file
// the last read that only tells its end. For the copy engine, whose verification takes the
// status again.
Result<Digest> hash_file_of_length(Env& env, int fd, uint64_t length);
// What a file's copy wrote, for reading it back once its writing descriptor is closed: the
// digest of the bytes read from the source and written where they passed through this
// process (none where the system copied them), their number, and whether the whole file is
// still in this thread's copy buffer (a small file read in one go).
struct WrittenCopy {
    std::optional<Digest> digest;
    uint64_t length = 0;
    bool in_buffer = false;
};
// The copying loop for a file whose status gave `length`, telling what was written.
Result<WrittenCopy> copy_and_hash_written(Env& env, int source_fd, int target_fd, uint64_t length);
// The digest of a copy as it reads now through `fd`, opened again after the writing descriptor
// was closed, so that what the file system changed at the close shows; `landed_size` is the
// size its status gives now. A file still in the buffer, of its written size, is compared with
// it byte for byte (the written digest when they are equal); any other one is hashed whole
// (hash_whole_file).
Result<Digest> read_back_written(Env& env, int fd, const WrittenCopy& written,
                                 uint64_t landed_size);
// Fills `buffer` with positioned reads from `offset` on, repeating interrupted and short ones;
// fewer bytes only where the file ends.
Result<size_t> read_fully_at(Env& env, int fd, uint64_t offset, std::span<std::byte> buffer);

// What copy_file_in_system tells as it goes: `copied` the target's length so far that is
// final (every byte before it written or a hole), after each step; `hole` each range of the
// source that is a hole, left unwritten in the target, before `copied` passes it.
struct SystemCopyProgress {
    std::function<void(uint64_t)> copied;
    std::function<void(uint64_t, uint64_t)> hole;
};

// Copies the rest of the source to the target inside the system (no bytes pass through
// this process), region by region of data where the system tells holes apart, so that a
// sparse source makes a sparse copy. False, with nothing copied and both offsets where they
// were, when the system cannot copy between these two files; the caller then uses
// copy_and_hash_file.
Result<bool> copy_file_in_system(Env& env, int source_fd, int target_fd,
                                 const SystemCopyProgress& on = {});
// The same for a sparse file where the system cannot copy between the two files (another
// file system, or none that copies): each region of data read and written through a buffer,
// the holes left unwritten (a final one set by the target's length).
Result<bool> copy_file_through_buffer(Env& env, int source_fd, int target_fd);
// The digest of a whole file read from its start, the descriptor's offset left alone: for
// a copy made by copy_file_in_system, the digest of exactly the bytes it copied.
Result<Digest> hash_file_from_start(Env& env, int fd);

Status fingerprint_tree(Env& env, const std::string& root, const std::string& path,
                        std::vector<FingerprintEntry>& entries);

// verify_transfer in two steps: the identity check and the fresh fingerprint, then the
// comparison.
// `expected_entries`: room kept for that many entries (the recorded fingerprint's count).
Result<std::vector<FingerprintEntry>> fingerprint_after_transfer(Env& env, int64_t device,
                                                                 uint64_t inode,
                                                                 const std::string& source,
                                                                 size_t expected_entries = 0);
Status compare_fingerprints(const std::string& source, const std::vector<FingerprintEntry>& fresh,
                            const std::vector<FingerprintEntry>& recorded);
// What a verification that finds a difference fails with.
Error changed_during_transfer_error(const std::string& source);

Status verify_transfer(Env& env, int64_t device, uint64_t inode, const std::string& source,
                       const std::vector<FingerprintEntry>& recorded);

// Names sorted by unsigned bytes; a prefix sorts first.
void sort_names(std::vector<std::string>& names);

// Which BLAKE3 kernels this build can pick from at run time (for checks of the build).
struct Blake3Kernels {
    bool sse2, sse41, avx2, avx512;
    size_t simd_degree;  // 16 when AVX-512 is chosen on this processor, 8 for AVX2
};
Blake3Kernels blake3_kernels_linked();

}  // namespace vt::transfer

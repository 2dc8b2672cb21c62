#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/fingerprint.h"

namespace vt::transfer {

// BLAKE3 hashes a tree of 1 KiB chunks, so aligned pieces of a large file can be hashed on
// several threads and joined afterwards: the result is the same 32 bytes as one incremental
// hasher fed the whole file. On this kind of processor one thread hashes about 1.3 GB/s,
// which would make hashing, not copying, the time a large verified copy takes.

// Bytes one thread hashes at a time: a power of two, and a whole number of chunks.
inline constexpr uint64_t kDigestPiece = 1 << 20;
// Files shorter than this are hashed on the calling thread alone.
inline constexpr uint64_t kParallelDigestMinimum = 4 * kDigestPiece;

// The digest of data in memory, joined from pieces of `piece` bytes (a power of two of at
// least 1 KiB); the same as the incremental hasher's. For checks of the joining.
Digest digest_from_pieces(std::span<const std::byte> data, uint64_t piece);

// The chaining value of the all-zero piece `index` (of kDigestPiece bytes), computed; and
// the same from the table the build made for the first pieces (none past its end).
Digest zero_piece_value(uint64_t index);
std::optional<Digest> tabled_zero_piece_value(uint64_t index);

// The processors this process may run on (its affinity mask), at least one: fewer than the
// machine has inside a container or under taskset.
unsigned usable_processors();

// Usable processors that nothing else is running on at this moment, the calling thread's
// own not counted: what helper threads can have to themselves. On a machine that other
// programs keep busy, helpers would only share those processors, and the handing of work
// to them then costs more than it saves. All but the caller's when the system does not say.
unsigned spare_processors();

// How many threads hash one complete file: one per usable processor, the calling thread
// included, at most eight (a burst of a fraction of a second for a file of a gigabyte).
unsigned digest_threads();
// How many helpers read a copy back while the calling thread is still copying: one fewer
// than the digest threads, so one processor is left to the copy. Helpers that caught up
// with the copy wait and take no processor; on a busy machine, where each helper gets only
// a share of one, more of them keep the read-back closer behind the copy.
unsigned read_back_helpers();

// The digest of a file read with positioned reads by several threads. The file may still be
// growing while pieces are hashed (a copy being written): readable_up_to says how far it may
// be read so far, and finish gives the digest of the whole file once it is complete. The
// descriptor's own offset is left alone.
class PieceDigest {
  public:
    // `helpers` threads start at once and wait for readable pieces.
    PieceDigest(Env& env, int fd, unsigned helpers, uint64_t piece = kDigestPiece);
    ~PieceDigest();
    PieceDigest(const PieceDigest&) = delete;
    PieceDigest& operator=(const PieceDigest&) = delete;

    // Starts `count` more helpers, for what is left once nothing else needs the processors.
    void add_helpers(unsigned count);
    // Bytes [0, readable) of the file may be read now.
    void readable_up_to(uint64_t readable);
    // Bytes [begin, end) are a hole: they read as zeros, so whole pieces inside it are
    // hashed as zeros without being read. Ranges are told in increasing order.
    void zeros(uint64_t begin, uint64_t end);
    // The digest of the file from its start to its end, expected to be `length` bytes; the
    // calling thread helps with the remaining pieces. When the file turns out shorter or
    // longer than that, it is hashed again from its start, so that the digest is always the
    // one of the bytes the file holds. The first failed read is the result instead.
    Result<Digest> finish(uint64_t length);

  private:
    void hash_pieces();
    Status read_fully(uint64_t offset, std::span<std::byte> buffer);
    bool inside_hole(uint64_t offset, uint64_t length);
    void stop_helpers();

    Env& env_;
    int fd_;
    uint64_t piece_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t readable_ = 0;
    bool finished_ = false;
    bool stopping_ = false;
    bool short_read_ = false;
    uint64_t next_piece_ = 0;
    std::vector<Digest> piece_values_;
    std::vector<std::pair<uint64_t, uint64_t>> holes_;
    std::optional<Error> error_;
    std::vector<std::thread> helpers_;
};

// The digest of a whole file from its start to its end, `expected_length` bytes by its
// status: on several threads when the file is large and positioned reads are available,
// otherwise with hash_file_contents on a descriptor at its start. The holes of a sparse
// file are hashed as the zeros they read as, without reading them.
Result<Digest> hash_whole_file(Env& env, int fd, uint64_t expected_length);

}  // namespace vt::transfer

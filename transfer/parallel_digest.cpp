#include "transfer/parallel_digest.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

extern "C" {
#include "blake3.h"
// The library's compression kernels, chosen for this processor at run time. Its public
// interface hashes one stream; these let pieces of one file be hashed apart.
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN],
                              uint8_t block_len, uint64_t counter, uint8_t flags);
void blake3_compress_xof(const uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN],
                         uint8_t block_len, uint64_t counter, uint8_t flags, uint8_t out[64]);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
// The values of the first all-zero pieces, computed when the program is built
// (zero_pieces_gen.cpp).
extern const uint8_t vt_zero_piece_values[][32];
}

namespace vt::transfer {

namespace {

static_assert(std::endian::native == std::endian::little,
              "chaining values are kept as the bytes of their little-endian words");

constexpr uint32_t kInitialValue[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kChunkStart = 1;
constexpr uint8_t kChunkEnd = 2;
constexpr uint8_t kParent = 4;
constexpr uint8_t kRoot = 8;
constexpr uint64_t kChunk = BLAKE3_CHUNK_LEN;
constexpr uint64_t kBlock = BLAKE3_BLOCK_LEN;
constexpr unsigned kMostDigestThreads = 8;

// Read in place of a hole's bytes; never written.
alignas(64) std::byte zero_piece[kDigestPiece];
// Holes remembered for one file: enough for any sparse image, bounded for a file of
// countless small holes (the rest of them is simply read).
constexpr size_t kMostHoles = 1 << 16;

// A chaining value: the 32 bytes a subtree hands to its parent.
using Value = Digest;

// BLAKE3 detects the processor's features on its first hash and keeps them in a plain
// variable, so first hashes on several threads at once race on it. One tiny hash while the
// program starts, before it has threads, leaves every later hash only reading it.
[[maybe_unused]] const bool hash_features_detected = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const uint8_t byte = 0;
    blake3_hasher_update(&hasher, &byte, 1);
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
}();

static_assert(VT_ZERO_PIECE_BYTES == kDigestPiece, "the zero pieces' table is of other pieces");
constexpr uint64_t kTabledZeroPieces = VT_ZERO_PIECE_COUNT;

// The values of all-zero pieces by their index: a pure function of the index, so a hole
// that the copy's read-back hashed is not hashed again when the source's fresh pass meets
// the same hole.
class ZeroPieceValues {
  public:
    std::optional<Value> find(uint64_t index) {
        std::lock_guard lock(mutex_);
        auto found = values_.find(index);
        return found == values_.end() ? std::nullopt : std::optional<Value>(found->second);
    }
    void keep(uint64_t index, const Value& value) {
        std::lock_guard lock(mutex_);
        if (values_.size() >= kMostKept) {
            values_.clear();
        }
        values_.emplace(index, value);
    }

  private:
    static constexpr size_t kMostKept = 1 << 16;  // the holes of 64 GiB: 2 MiB of values
    std::mutex mutex_;
    std::unordered_map<uint64_t, Value> values_;
};

ZeroPieceValues& zero_piece_values() {
    static ZeroPieceValues values;
    return values;
}

std::optional<Value> tabled_value(uint64_t index) {
    if (index >= kTabledZeroPieces) {
        return std::nullopt;
    }
    Value value;
    std::memcpy(value.data(), vt_zero_piece_values[index], value.size());
    return value;
}

Value value_of_words(const uint32_t words[8]) {
    Value value;
    std::memcpy(value.data(), words, value.size());
    return value;
}

Value parent_value(const Value& left, const Value& right) {
    uint8_t block[kBlock];
    std::memcpy(block, left.data(), 32);
    std::memcpy(block + 32, right.data(), 32);
    uint32_t words[8];
    std::memcpy(words, kInitialValue, sizeof words);
    blake3_compress_in_place(words, block, kBlock, 0, kParent);
    return value_of_words(words);
}

Digest root_of(const Value& left, const Value& right) {
    uint8_t block[kBlock];
    std::memcpy(block, left.data(), 32);
    std::memcpy(block + 32, right.data(), 32);
    uint8_t out[64];
    blake3_compress_xof(kInitialValue, block, kBlock, 0, kParent | kRoot, out);
    Digest digest;
    std::memcpy(digest.data(), out, digest.size());
    return digest;
}

// One chunk of 1 to 1024 bytes that is not the whole input.
Value chunk_value(const std::byte* data, uint64_t length, uint64_t chunk_index) {
    uint32_t words[8];
    std::memcpy(words, kInitialValue, sizeof words);
    uint64_t blocks = (length + kBlock - 1) / kBlock;
    for (uint64_t b = 0; b < blocks; ++b) {
        uint8_t block[kBlock] = {};
        uint64_t at = b * kBlock;
        uint64_t size = std::min(kBlock, length - at);
        std::memcpy(block, data + at, size);
        uint8_t flags = (b == 0 ? kChunkStart : 0) | (b + 1 == blocks ? kChunkEnd : 0);
        blake3_compress_in_place(words, block, static_cast<uint8_t>(size), chunk_index, flags);
    }
    return value_of_words(words);
}

// The length of a left subtree: the most whole chunks, a power of two of them, that still
// leave at least one byte to the right.
uint64_t left_length(uint64_t length) {
    return std::bit_floor((length - 1) / kChunk) * kChunk;
}

// Scratch space for hashing whole pieces without allocating each time.
struct PieceScratch {
    std::vector<const uint8_t*> inputs;
    std::vector<uint8_t> values;
    std::vector<uint8_t> parents;
};

// A subtree of a power of two of whole chunks, hashed many chunks at a time.
Value aligned_value(const std::byte* data, uint64_t length, uint64_t chunk_index,
                    PieceScratch& scratch) {
    size_t count = length / kChunk;
    scratch.inputs.resize(count);
    scratch.values.resize(count * 32);
    scratch.parents.resize(count * 16 + 32);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    for (size_t i = 0; i < count; ++i) {
        scratch.inputs[i] = bytes + i * kChunk;
    }
    blake3_hash_many(scratch.inputs.data(), count, kChunk / kBlock, kInitialValue, chunk_index,
                     true, 0, kChunkStart, kChunkEnd, scratch.values.data());
    while (count > 1) {
        count /= 2;
        for (size_t i = 0; i < count; ++i) {
            scratch.inputs[i] = scratch.values.data() + i * kBlock;
        }
        blake3_hash_many(scratch.inputs.data(), count, 1, kInitialValue, 0, false, kParent, 0, 0,
                         scratch.parents.data());
        std::memcpy(scratch.values.data(), scratch.parents.data(), count * 32);
    }
    Value value;
    std::memcpy(value.data(), scratch.values.data(), value.size());
    return value;
}

// Any subtree that is not the whole input.
Value subtree_value(const std::byte* data, uint64_t length, uint64_t chunk_index,
                    PieceScratch& scratch) {
    if (length <= kChunk) {
        return chunk_value(data, length, chunk_index);
    }
    if (length % kChunk == 0 && std::has_single_bit(length / kChunk)) {
        return aligned_value(data, length, chunk_index, scratch);
    }
    uint64_t left = left_length(length);
    return parent_value(
        subtree_value(data, left, chunk_index, scratch),
        subtree_value(data + left, length - left, chunk_index + left / kChunk, scratch));
}

// The subtree over [offset, offset + length) from the values of whole pieces and of the
// tail after them; offset is a multiple of the piece size.
Value joined_value(const std::vector<Value>& pieces, const Value& tail, uint64_t piece,
                   uint64_t offset, uint64_t length) {
    if (length == piece) {
        return pieces[offset / piece];
    }
    if (length < piece) {
        return tail;  // only the last, partial piece is shorter
    }
    uint64_t left = left_length(length);
    return parent_value(joined_value(pieces, tail, piece, offset, left),
                        joined_value(pieces, tail, piece, offset + left, length - left));
}

// The digest of `length` bytes (more than one piece) from its pieces' values.
Digest joined_digest(const std::vector<Value>& pieces, const Value& tail, uint64_t piece,
                     uint64_t length) {
    uint64_t left = left_length(length);
    return root_of(joined_value(pieces, tail, piece, 0, left),
                   joined_value(pieces, tail, piece, left, length - left));
}

Digest incremental_digest(std::span<const std::byte> data) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

}  // namespace

Digest digest_from_pieces(std::span<const std::byte> data, uint64_t piece) {
    if (data.size() <= piece) {
        return incremental_digest(data);
    }
    PieceScratch scratch;
    uint64_t whole = data.size() / piece;
    std::vector<Value> pieces;
    for (uint64_t i = 0; i < whole; ++i) {
        pieces.push_back(
            aligned_value(data.data() + i * piece, piece, i * piece / kChunk, scratch));
    }
    Value tail{};
    uint64_t tail_length = data.size() - whole * piece;
    if (tail_length > 0) {
        tail = subtree_value(data.data() + whole * piece, tail_length, whole * piece / kChunk,
                             scratch);
    }
    return joined_digest(pieces, tail, piece, data.size());
}

Digest zero_piece_value(uint64_t index) {
    PieceScratch scratch;
    return aligned_value(zero_piece, kDigestPiece, index * kDigestPiece / kChunk, scratch);
}

std::optional<Digest> tabled_zero_piece_value(uint64_t index) {
    return tabled_value(index);
}

unsigned usable_processors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        return std::max(1, CPU_COUNT(&mask));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned spare_processors() {
    unsigned usable = usable_processors();
    // The fourth field of /proc/loadavg: the tasks runnable now, of every program, this
    // thread included.
    unsigned running = 0;
    std::ifstream loadavg("/proc/loadavg");
    std::string field;
    for (int i = 0; i < 4 && loadavg >> field; ++i) {
    }
    if (auto slash = field.find('/'); slash != std::string::npos && slash > 0) {
        auto [end, error] = std::from_chars(field.data(), field.data() + slash, running);
        if (error != std::errc() || end != field.data() + slash) {
            running = 0;
        }
    }
    if (running == 0) {
        return usable - 1;
    }
    return running >= usable ? 0 : usable - running;
}

unsigned digest_threads() {
    return std::clamp(usable_processors(), 1u, kMostDigestThreads);
}

unsigned read_back_helpers() {
    return digest_threads() - 1;
}

PieceDigest::PieceDigest(Env& env, int fd, unsigned helpers, uint64_t piece)
    : env_(env), fd_(fd), piece_(piece) {
    for (unsigned i = 0; i < helpers; ++i) {
        helpers_.emplace_back([this] { hash_pieces(); });
    }
}

void PieceDigest::add_helpers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        try {
            helpers_.emplace_back([this] { hash_pieces(); });
        } catch (const std::system_error&) {
            return;  // the threads running do the rest
        }
    }
}

PieceDigest::~PieceDigest() {
    stop_helpers();
}

void PieceDigest::stop_helpers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& helper : helpers_) {
        if (helper.joinable()) {
            helper.join();
        }
    }
}

void PieceDigest::readable_up_to(uint64_t readable) {
    {
        std::lock_guard lock(mutex_);
        readable_ = std::max(readable_, readable);
    }
    changed_.notify_all();
}

void PieceDigest::zeros(uint64_t begin, uint64_t end) {
    // Only holes of at least a piece can hold a whole piece.
    if (end - begin < piece_ || piece_ > sizeof zero_piece) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (holes_.size() < kMostHoles) {
        holes_.emplace_back(begin, end);
    }
}

bool PieceDigest::inside_hole(uint64_t offset, uint64_t length) {
    std::lock_guard lock(mutex_);
    auto after = std::upper_bound(holes_.begin(), holes_.end(), offset,
                                  [](uint64_t at, const auto& hole) { return at < hole.first; });
    return after != holes_.begin() && offset + length <= std::prev(after)->second;
}

Status PieceDigest::read_fully(uint64_t offset, std::span<std::byte> buffer) {
    auto got = read_fully_at(env_, fd_, offset, buffer);
    if (!got) {
        return fail(got.error());
    }
    if (*got < buffer.size()) {
        std::lock_guard lock(mutex_);
        short_read_ = true;
        return fail(ErrorKind::other, "the file ended early");
    }
    return {};
}

void PieceDigest::hash_pieces() {
    // Never cleared: every byte hashed was read into it first.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(piece_);
    PieceScratch scratch;
    while (true) {
        uint64_t index = 0;
        {
            std::unique_lock lock(mutex_);
            auto piece_ready = [&] { return (next_piece_ + 1) * piece_ <= readable_; };
            changed_.wait(lock, [&] {
                return stopping_ || error_ || short_read_ || finished_ || piece_ready();
            });
            if (stopping_ || error_ || short_read_ || !piece_ready()) {
                return;
            }
            index = next_piece_++;
        }
        uint64_t offset = index * piece_;
        const std::byte* bytes = zero_piece;
        bool hole = inside_hole(offset, piece_);
        std::optional<Value> known;
        if (hole && piece_ == kDigestPiece) {
            known = tabled_value(index);
            if (!known) {
                known = zero_piece_values().find(index);
            }
        }
        if (!hole) {
            auto read = read_fully(offset, {buffer.get(), piece_});
            if (!read) {
                std::lock_guard lock(mutex_);
                if (!short_read_ && !error_) {
                    error_ = read.error();
                }
                changed_.notify_all();
                return;
            }
            bytes = buffer.get();
        }
        Value value = known ? *known : aligned_value(bytes, piece_, offset / kChunk, scratch);
        if (hole && !known && piece_ == kDigestPiece) {
            zero_piece_values().keep(index, value);
        }
        std::lock_guard lock(mutex_);
        if (piece_values_.size() <= index) {
            piece_values_.resize(index + 1);
        }
        piece_values_[index] = value;
    }
}

Result<Digest> PieceDigest::finish(uint64_t length) {
    if (length <= piece_) {
        stop_helpers();
        return hash_file_from_start(env_, fd_);
    }
    uint64_t whole = length / piece_;
    {
        std::lock_guard lock(mutex_);
        readable_ = length;
        finished_ = true;
    }
    changed_.notify_all();

    // The tail while the helpers hash whole pieces, then this thread helps with those.
    uint64_t tail_length = length - whole * piece_;
    Value tail{};
    Status tail_read;
    if (tail_length > 0) {
        auto buffer = std::make_unique_for_overwrite<std::byte[]>(tail_length);
        tail_read = read_fully(whole * piece_, {buffer.get(), tail_length});
        if (tail_read) {
            PieceScratch scratch;
            tail = subtree_value(buffer.get(), tail_length, whole * piece_ / kChunk, scratch);
        }
    }
    hash_pieces();
    stop_helpers();

    std::byte probe[1];
    if (!error_ && !short_read_ && tail_read) {
        // A file that grew after `length` was taken is hashed again, to its new end.
        auto beyond = env_.read_at(fd_, length, probe);
        if (!beyond) {
            error_ = beyond.error();
        } else if (*beyond > 0) {
            short_read_ = true;
        }
    }
    if (error_) {
        return fail(*error_);
    }
    if (short_read_) {
        return hash_file_from_start(env_, fd_);
    }
    if (!tail_read) {
        return fail(tail_read.error());
    }
    return joined_digest(piece_values_, tail, piece_, length);
}

namespace {

// Tells `digest` the holes of the file from its start, as far as the system tells them
// apart (a file system that cannot is read whole); the descriptor's offset is put back.
void find_holes(Env& env, int fd, PieceDigest& digest) {
    auto offset = env.seek(fd, 0, SEEK_CUR);
    if (!offset) {
        return;
    }
    uint64_t position = 0;
    for (size_t found = 0; found < kMostHoles; ++found) {
        auto data = env.seek(fd, static_cast<int64_t>(position), SEEK_DATA);
        if (!data) {
            if (data.error().os_code == ENXIO) {
                if (auto end = env.seek(fd, 0, SEEK_END); end && *end > position) {
                    digest.zeros(position, *end);
                }
            }
            break;
        }
        if (*data > position) {
            digest.zeros(position, *data);
        }
        auto hole = env.seek(fd, static_cast<int64_t>(*data), SEEK_HOLE);
        if (!hole || *hole <= *data) {
            break;
        }
        position = *hole;
    }
    (void)env.seek(fd, static_cast<int64_t>(*offset), SEEK_SET);
}

}  // namespace

Result<Digest> hash_whole_file(Env& env, int fd, uint64_t expected_length) {
    if (expected_length < kParallelDigestMinimum) {
        return hash_file_of_length(env, fd, expected_length);
    }
    std::byte probe[1];
    auto readable = env.read_at(fd, 0, probe);
    if (!readable && readable.error().kind == ErrorKind::unsupported) {
        return hash_file_contents(env, fd);
    }
    if (!readable && readable.error().kind != ErrorKind::interrupted) {
        return fail(readable.error());
    }
    PieceDigest digest(env, fd, digest_threads() - 1);
    find_holes(env, fd, digest);
    return digest.finish(expected_length);
}

}  // namespace vt::transfer

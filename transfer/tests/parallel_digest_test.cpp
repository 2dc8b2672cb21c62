#include "transfer/parallel_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "transfer/tests/test_support.h"

extern "C" {
#include "blake3.h"
}

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

std::string seeded_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

Digest library_digest(const std::string& data) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

std::span<const std::byte> bytes_of(const std::string& data) {
    return {reinterpret_cast<const std::byte*>(data.data()), data.size()};
}

// Every shape of the tree: inputs around chunk, piece and power-of-two boundaries, tails of
// one byte, one chunk and almost a piece, and piece counts that are and are not powers of two.
TEST(PieceDigest, JoinedPiecesGiveTheLibrarysDigest) {
    const std::string data = seeded_bytes(300 * 1024 + 77, 7);
    const uint64_t pieces[] = {1024, 2048, 4096, 65536};
    const size_t lengths[] = {0,         1,
                              1023,      1024,
                              1025,      2047,
                              2048,      2049,
                              3072,      4095,
                              4096,      4097,
                              5 * 1024,  7 * 1024 + 1,
                              8 * 1024,  65535,
                              65536,     65537,
                              3 * 65536, 3 * 65536 + 1024 + 1,
                              4 * 65536, 300 * 1024 + 77};
    for (uint64_t piece : pieces) {
        for (size_t length : lengths) {
            SCOPED_TRACE("piece " + std::to_string(piece) + ", length " + std::to_string(length));
            std::string input = data.substr(0, length);
            EXPECT_EQ(digest_from_pieces(bytes_of(input), piece), library_digest(input));
        }
    }
}

class FileDigest : public ::testing::Test {
  protected:
    Digest of_file(Env& env, const std::string& path, uint64_t length, unsigned helpers,
                   uint64_t piece) {
        int fd = ::open(path.c_str(), O_RDONLY);
        PieceDigest digest(env, fd, helpers, piece);
        auto result = digest.finish(length);
        ::close(fd);
        EXPECT_TRUE(result) << (result ? "" : result.error().text);
        return result ? *result : Digest{};
    }
    TempDir tmp;
};

// The values the build computed for the holes of sparse files are those of zero pieces at
// the same places, up to the table's end.
TEST(PieceDigest, TabledZeroPiecesAreTheComputedOnes) {
    uint64_t count = 0;
    while (count < (uint64_t{1} << 24) && tabled_zero_piece_value(count)) {
        ++count;
    }
    ASSERT_GT(count, 1u);
    for (uint64_t index :
         {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1023}, count / 2, count - 1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(*tabled_zero_piece_value(index), zero_piece_value(index));
    }
    EXPECT_NE(zero_piece_value(0), zero_piece_value(1));
}

TEST_F(FileDigest, ThreadsAndPiecesGiveTheDigestOfTheWholeFile) {
    const std::string data = seeded_bytes(1 << 20, 3);
    testing::write_file(tmp / "f", data);
    struct Case {
        unsigned helpers;
        uint64_t piece;
        uint64_t told_length;  // what the caller expected; the file holds data.size() bytes
    };
    const Case cases[] = {
        {0, 4096, data.size()},        {3, 4096, data.size()},     {3, 65536, data.size()},
        {2, 1 << 20, data.size()},     {3, 4096, data.size() - 5},  // the file is longer
        {3, 4096, data.size() + 4096},                              // the file is shorter
    };
    RecordingEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.helpers) + " helpers, piece " + std::to_string(c.piece) +
                     ", told " + std::to_string(c.told_length));
        EXPECT_EQ(of_file(env, tmp / "f", c.told_length, c.helpers, c.piece), library_digest(data));
    }
}

// The copy's own digest is taken while the copy is written: pieces are read only once they
// are said to be readable, and the digest covers every byte that arrived.
TEST_F(FileDigest, PiecesAreReadAsTheFileGrows) {
    const std::string data = seeded_bytes(200 * 4096 + 100, 5);
    int out = ::open((tmp / "growing").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open((tmp / "growing").c_str(), O_RDONLY);
    RecordingEnv env;
    PieceDigest digest(env, in, 3, 4096);
    size_t written = 0;
    while (written < data.size()) {
        size_t step = std::min<size_t>(data.size() - written, 3 * 4096 + 11);
        ASSERT_EQ(::write(out, data.data() + written, step), static_cast<ssize_t>(step));
        written += step;
        digest.readable_up_to(written);
    }
    auto result = digest.finish(written);
    ::close(out);
    ::close(in);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, library_digest(data));
}

TEST_F(FileDigest, AFailedReadIsTheResult) {
    testing::write_file(tmp / "f", seeded_bytes(64 * 4096, 9));
    RecordingEnv env;
    int reads = 0;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "pread" && ++reads == 20) {
            return testing::errno_error(EIO);
        }
        return std::nullopt;
    };
    int fd = ::open((tmp / "f").c_str(), O_RDONLY);
    PieceDigest digest(env, fd, 3, 4096);
    auto result = digest.finish(64 * 4096);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code, EIO);
}

TEST_F(FileDigest, WholeFileHashAgreesWithTheHashingLoop) {
    const std::string data = seeded_bytes(kParallelDigestMinimum + 3 * 1024 + 1, 11);
    testing::write_file(tmp / "big", data);
    int fd = ::open((tmp / "big").c_str(), O_RDONLY);
    auto parallel = hash_whole_file(system_env(), fd, data.size());
    auto loop = hash_file_contents(system_env(), fd);
    ::close(fd);
    ASSERT_TRUE(parallel && loop);
    EXPECT_EQ(*parallel, *loop);
    EXPECT_EQ(*parallel, library_digest(data));
}

// Holes are hashed as the zeros they read as: the digest of a sparse file is the one of
// its bytes, with holes before, between and after its data, and where the data ends
// inside a piece.
TEST_F(FileDigest, HolesAreHashedAsZeros) {
    constexpr off_t kMiB = 1 << 20;
    const std::string data = seeded_bytes(kMiB + 5, 13);
    int fd = ::open((tmp / "sparse").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 3 * kMiB + 100), ssize_t(data.size()));
    ASSERT_EQ(::pwrite(fd, "end", 3, 9 * kMiB - 3), 3);
    ASSERT_EQ(::ftruncate(fd, 16 * kMiB + 7), 0);
    auto digest = hash_whole_file(system_env(), fd, 16 * kMiB + 7);
    ::close(fd);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, library_digest(testing::read_file(tmp / "sparse")));
}

}  // namespace
}  // namespace vt::transfer

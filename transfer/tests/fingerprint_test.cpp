/*
 * Exercises the fingerprint code: the BLAKE3 digest against published vectors and its linked SIMD
 * kernels, the loop that copies a file while hashing it, how entries get relative paths and
 * normalised times, the depth-first walk of fingerprint_tree with its hashing on several threads,
 * and verify_transfer comparing a fresh walk with a recorded one. Files live in a TempDir, and a
 * RecordingEnv replaces system_env where a test needs to see read sizes or make chosen calls fail
 * with an errno through its before hook.
 */
#include "transfer/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "transfer/plan.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Two lower-case hex digits per byte, in digest order; byte holds the two digits plus the
// terminating NUL that snprintf writes.
std::string hex(const Digest& digest) {
    std::string text;
    char byte[3];
    for (uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// The published BLAKE3 test input: bytes 0, 1, ..., 250 repeated.
std::string test_input(size_t length) {
    std::string input(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // Index 251 wraps to 0, so a 253-byte input ends with the bytes 0 and 1.
        input[i] = static_cast<char>(i % 251);
    }
    return input;
}

// Reference digest: hashes the file's contents through system_env by descriptor, apart from any
// copy under test.
Digest digest_of_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto digest = hash_file_contents(system_env(), fd);
    ::close(fd);
    EXPECT_TRUE(digest);
    return *digest;
}

TEST(Blake3, PublishedTestVectors) {
    // Lengths sit around BLAKE3's 1024-byte chunk size (one byte short, exact, one byte over) and
    // then span many chunks, so single-chunk and multi-chunk hashing are both covered.
    const std::pair<size_t, const char*> vectors[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
        {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    TempDir tmp;
    for (const auto& [length, expected] : vectors) {
        SCOPED_TRACE(length);
        testing::write_file(tmp / "input", test_input(length));
        EXPECT_EQ(hex(digest_of_file(tmp / "input")), expected);
    }
}

TEST(Blake3, SimdKernelsAreLinkedAndChosen) {
    Blake3Kernels kernels = blake3_kernels_linked();
    // All four kernels must be linked on any machine; the chosen degree is checked only where the
    // CPU has the feature: 16 with AVX-512F and VL, else 8 with AVX2, and nothing on older CPUs.
    EXPECT_TRUE(kernels.sse2 && kernels.sse41 && kernels.avx2 && kernels.avx512);
    // Fills the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        EXPECT_EQ(kernels.simd_degree, 16u);
    } else if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(kernels.simd_degree, 8u);
    }
}

TEST(HashLoop, ReadsInBlocksOfTheBufferSizeAndCopiesEveryByte) {
    TempDir tmp;
    const std::string input = test_input(200000);
    // An empty file, exactly one 65536-byte buffer, and several buffers with a short tail.
    for (size_t length : {size_t{0}, size_t{65536}, size_t{200000}}) {
        SCOPED_TRACE(length);
        testing::write_file(tmp / "src", input.substr(0, length));
        RecordingEnv env;
        env.record_reads = true;
        int in = ::open((tmp / "src").c_str(), O_RDONLY);
        int out = ::open((tmp / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto digest = copy_and_hash_file(env, in, out);
        ::close(in);
        ::close(out);
        ASSERT_TRUE(digest);
        std::vector<size_t> expected;
        // Full buffers, then the remainder, then a 0-byte read for end of file: for 200000 bytes
        // that is 65536 three times, 3392 and 0; an empty file gives just 0.
        for (size_t left = length; left > 0; left -= std::min<size_t>(left, 65536)) {
            expected.push_back(std::min<size_t>(left, 65536));
        }
        expected.push_back(0);
        EXPECT_EQ(env.read_sizes, expected);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings of up to 200000
        // bytes.
        EXPECT_TRUE(testing::read_file(tmp / "dst") == input.substr(0, length));
        // The digest from the copy loop must match a separate hash of the source file.
        EXPECT_EQ(*digest, digest_of_file(tmp / "src"));
    }
}

TEST(HashLoop, WriteErrorsAndNoProgress) {
    TempDir tmp;
    testing::write_file(tmp / "src", "abc");
    struct Case {
        int errno_once;
        const char* text;
    };
    // A null text means the copy must succeed: EINTR on the first write is retried, while ENOSPC
    // ends the copy with its OS text.
    for (const Case& c :
         {Case{EINTR, nullptr}, Case{ENOSPC, "No space left on device (os error 28)"}}) {
        RecordingEnv env;
        bool failed_once = false;
        // Only the first write gets the injected errno; every later call goes through unchanged.
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (call.op == "write" && !failed_once) {
                failed_once = true;
                return testing::errno_error(c.errno_once);
            }
            return std::nullopt;
        };
        int in = ::open((tmp / "src").c_str(), O_RDONLY);
        int out = ::open((tmp / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto digest = copy_and_hash_file(env, in, out);
        ::close(in);
        ::close(out);
        if (c.text == nullptr) {
            EXPECT_TRUE(digest);  // an interrupted write is repeated
            EXPECT_EQ(testing::read_file(tmp / "dst"), "abc");
        } else {
            ASSERT_FALSE(digest);
            EXPECT_EQ(digest.error().text, c.text);
        }
    }
    int in = ::open((tmp / "src").c_str(), O_RDONLY);
    // Every write to /dev/full fails with ENOSPC, so the real system path must give the same text
    // as the injected error.
    int out = ::open("/dev/full", O_WRONLY);
    auto full = copy_and_hash_file(system_env(), in, out);
    ::close(in);
    ::close(out);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text, "No space left on device (os error 28)");
}

// The relative path is the item's path components after the root's, however either is
// spelled; a path outside the root has none.
TEST(Fingerprint, RelativePathGoesByComponents) {
    struct Case {
        const char* root;
        const char* path;
        const char* relative;
    };
    // Matching goes by whole components, so "/rr/a" is not under "/r"; "/r//a/./b/" still gives
    // "a/b", while "./r" does not match "r", and ".." is kept as written, so "r/../a" under "r"
    // gives "../a".
    const Case cases[] = {
        {"/r", "/r/a/b", "a/b"}, {"/r", "/r", ""},
        {"/r/", "/r/a", "a"},    {"/r", "/r//a/./b/", "a/b"},
        {"/r/.", "/r/./a", "a"}, {"/r", "/rr/a", ""},
        {"/r", "/other/a", ""},  {"./r", "r/a", ""},
        {"r", "r/../a", "../a"}, {"/", "/a", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        // Only relative_path is checked, so status, size and digest are left empty.
        EXPECT_EQ(fingerprint_entry(c.root, c.path, FileStatus{}, 0, std::nullopt).relative_path,
                  c.relative);
    }
}

TEST(Fingerprint, TimesAreNormalisedOrAbsent) {
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        RawTime raw;
        std::optional<FingerprintTime> stored;
    };
    // Negative nanoseconds with non-positive seconds borrow one second: {0, -1} becomes {-1,
    // 999999999} and {-3, -999999999} becomes {-4, 1}; {1, 1000000000} is refused, being a whole
    // second of nanoseconds.
    const Case cases[] = {
        {{5, 7}, FingerprintTime{5, 7}},
        {{0, -1}, FingerprintTime{-1, 999'999'999}},
        {{-3, -999'999'999}, FingerprintTime{-4, 1}},
        {{5, -1}, std::nullopt},              // only non-positive seconds are corrected
        {{min, -5}, std::nullopt},            // would overflow
        {{0, -1'000'000'000}, std::nullopt},  // out of range even after correction
        {{1, 1'000'000'000}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_time(c.raw), c.stored) << c.raw.seconds << " " << c.raw.nanoseconds;
    }
}

TEST(Fingerprint, WalksDepthFirstInByteOrder) {
    TempDir tmp;
    testing::make_folder(tmp / "root");
    // Names are made out of order; byte order puts "A" (0x41) before "a" (0x61) before "b", and
    // depth-first puts "a/x" right after "a", with the root first as "".
    testing::write_file(tmp / "root/b", "b");
    testing::make_folder(tmp / "root/a");
    testing::write_file(tmp / "root/a/x", "x");
    testing::write_file(tmp / "root/A", "A");
    std::vector<FingerprintEntry> entries;
    ASSERT_TRUE(fingerprint_tree(system_env(), tmp / "root", tmp / "root", entries));
    std::vector<std::string> order;
    for (const auto& entry : entries) {
        order.push_back(entry.relative_path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"", "A", "a", "a/x", "b"}));
    // The root is a folder, kind 1, with no digest; "b" is a file, kind 0, whose mode keeps the
    // file-type bits beside its 0644 permissions.
    EXPECT_EQ(entries[0].kind, 1);
    EXPECT_FALSE(entries[0].digest);
    EXPECT_EQ(entries[4].kind, 0);
    EXPECT_EQ(entries[4].size, 1u);
    EXPECT_EQ(entries[4].mode, S_IFREG | 0644);
    ASSERT_TRUE(entries[4].modified);
    // Birth times come from statx when the file system has them, never from st_ctime.
    struct statx sx {};
    ::statx(AT_FDCWD, (tmp / "root/b").c_str(), 0, STATX_BTIME, &sx);
    // stx_mask tells whether the file system filled in the birth time; without it the entry must
    // carry no created time at all.
    if (sx.stx_mask & STATX_BTIME) {
        ASSERT_TRUE(entries[4].created);
        EXPECT_EQ(entries[4].created->seconds, sx.stx_btime.tv_sec);
        EXPECT_EQ(entries[4].created->nanoseconds, sx.stx_btime.tv_nsec);
    } else {
        EXPECT_FALSE(entries[4].created);
    }
}

// A tree of many files is hashed on several threads: each entry still gets its own file's
// digest, and a failure is the first one in walk order, with the entries before it.
TEST(Fingerprint, ManyFilesHashedApartKeepWalkOrder) {
    TempDir tmp;
    const std::string root = tmp / "root";
    testing::make_folder(root);
    std::vector<std::string> files;
    for (int folder = 0; folder < 3; ++folder) {
        const std::string sub = root + "/d" + std::to_string(folder);
        testing::make_folder(sub);
        for (int i = 0; i < 40; ++i) {
            // Numbering from 100 keeps every name three digits long, so byte order matches
            // creation order and `files` lists the files in walk order, which the checks below
            // rely on.
            files.push_back(sub + "/f" + std::to_string(100 + i));
            // Lengths differ per file and folder, e.g. d2/f139 holds 39*97+2 = 3785 bytes, so a
            // digest given to the wrong entry shows.
            testing::write_file(files.back(), test_input(static_cast<size_t>(i * 97 + folder)));
        }
    }
    std::vector<FingerprintEntry> entries;
    ASSERT_TRUE(fingerprint_tree(system_env(), root, root, entries));
    // The root, three folders and 120 files make 124 entries.
    ASSERT_EQ(entries.size(), 1 + 3 + files.size());
    size_t file = 0;
    for (const auto& entry : entries) {
        if (entry.kind == 0) {
            ASSERT_TRUE(entry.digest) << entry.relative_path;
            EXPECT_EQ(root + "/" + entry.relative_path, files[file]);
            EXPECT_EQ(*entry.digest, digest_of_file(files[file++]));
        }
    }

    struct Case {
        const char* what;
        std::vector<size_t> failing;  // indices into `files` whose open fails
        bool link_at_end;             // the walk itself fails after every file
    };
    // The first index listed fails with EIO and the rest with EACCES, so the expected code shows
    // that the lowest index in walk order is reported: {101, 57, 119} must give EACCES from file
    // 57, {0, 80} EIO from file 0.
    const Case cases[] = {
        {"one file", {57}, false},
        {"several files", {101, 57, 3 * 40 - 1}, false},
        {"the first file", {0, 80}, false},
        {"a file before the walk's own failure", {90}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = root + "/d2/zz-link";
        if (c.link_at_end) {
            // "zz-link" sorts after every "f" name in d2, so the walk meets it last; with file 90
            // failing earlier, that file's error must be the one returned.
            ASSERT_EQ(::symlink("f100", link.c_str()), 0);
        }
        RecordingEnv env;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            for (size_t index : c.failing) {
                if (call.op == "open" && call.path == files[index]) {
                    return testing::errno_error(index == c.failing.front() ? EIO : EACCES);
                }
            }
            return std::nullopt;
        };
        size_t first = *std::min_element(c.failing.begin(), c.failing.end());
        std::vector<FingerprintEntry> partial;
        auto walked = fingerprint_tree(env, root, root, partial);
        ::unlink(link.c_str());
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().os_code, first == c.failing.front() ? EIO : EACCES);
        // The root, the folders up to the failed file's and the files before it.
        size_t folders_before = 1 + first / 40;
        ASSERT_EQ(partial.size(), 1 + folders_before + first);
        for (size_t i = 0; i < partial.size(); ++i) {
            EXPECT_EQ(partial[i].relative_path, entries[i].relative_path);
            // Entries hashed before the failure keep the same digests as in the full walk.
            EXPECT_EQ(partial[i].digest, entries[i].digest) << partial[i].relative_path;
        }
    }
}

// Each change made after the recording must make the verification fail.
TEST(VerifyTransfer, DetectsEveryKindOfChange) {
    struct Case {
        const char* what;
        std::function<void(const std::string& root)> change;
        std::string reason;
    };
    const std::string changed = "contents or metadata changed during the transfer";
    const std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, ""},
        {"modification time",
         [](const std::string& root) {
             // UTIME_OMIT leaves the access time; only the modification time moves, to 12345 s and
             // 678 ns.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ::utimensat(AT_FDCWD, (root + "/sub/file").c_str(), times, 0);
         },
         changed},
        {"permissions",
         [](const std::string& root) { ::chmod((root + "/sub/file").c_str(), 0600); }, changed},
        {"a byte",
         [](const std::string& root) {
             struct stat st;
             ::stat((root + "/sub/file").c_str(), &st);
             // Same length and mode as before, and the times are put back next, so only the
             // contents differ and verification has to look past size and times.
             testing::write_file(root + "/sub/file", "Xontent", 0644);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, (root + "/sub/file").c_str(), times, 0);
         },
         changed},
        {"a file added", [](const std::string& root) { testing::write_file(root + "/new", ""); },
         changed},
        {"a file removed", [](const std::string& root) { ::unlink((root + "/sub/file").c_str()); },
         changed},
        {"a link added",
         [](const std::string& root) { ::symlink("sub", (root + "/zlink").c_str()); },
         "symbolic links are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh tree, so one change never carries into the next.
        TempDir tmp;
        const std::string root = tmp / "root";
        testing::make_folder(root);
        testing::make_folder(root + "/sub");
        testing::write_file(root + "/sub/file", "content", 0644);
        testing::make_folder(tmp / "dest");
        // plan_transfer pins the root; the device and inode of its handle are the identity
        // verify_transfer is given.
        auto pinned = plan_transfer(system_env(), {root}, tmp / "dest");
        ASSERT_TRUE(pinned) << pinned.error().text;
        std::vector<FingerprintEntry> recorded;
        ASSERT_TRUE(fingerprint_tree(system_env(), root, root, recorded));
        c.change(root);
        auto verified = verify_transfer(system_env(), (*pinned)[0].handle.device(),
                                        (*pinned)[0].handle.inode(), root, recorded);
        // An empty reason marks the unchanged case, which must verify.
        if (c.reason.empty()) {
            EXPECT_TRUE(verified) << verified.error().text;
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().text,
                      "source changed while the transfer was running (" + root + "): " + c.reason);
        }
    }
}

TEST(VerifyTransfer, SourceReplacedByALink) {
    TempDir tmp;
    testing::write_file(tmp / "file", "x");
    testing::make_folder(tmp / "dest");
    auto plan = plan_transfer(system_env(), {tmp / "file"}, tmp / "dest");
    ASSERT_TRUE(plan);
    std::vector<FingerprintEntry> recorded;
    ASSERT_TRUE(fingerprint_tree(system_env(), tmp / "file", tmp / "file", recorded));
    const auto& item = (*plan)[0];
    // A link to the pinned item itself: identity holds, the fresh walk refuses the link.
    ::rename((tmp / "file").c_str(), (tmp / "moved").c_str());
    ::symlink("moved", (tmp / "file").c_str());
    auto to_itself = verify_transfer(system_env(), item.handle.device(), item.handle.inode(),
                                     tmp / "file", recorded);
    ASSERT_FALSE(to_itself);
    EXPECT_EQ(to_itself.error().text, "source changed while the transfer was running (" +
                                          (tmp / "file").string() +
                                          "): symbolic links are not supported");
    // A link to another item: the identity differs.
    ::unlink((tmp / "file").c_str());
    // A new file has its own inode, so the link now resolves to something other than the pinned
    // item.
    testing::write_file(tmp / "other", "x");
    ::symlink("other", (tmp / "file").c_str());
    auto elsewhere = verify_transfer(system_env(), item.handle.device(), item.handle.inode(),
                                     tmp / "file", recorded);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().text, "source changed while the transfer was running (" +
                                          (tmp / "file").string() +
                                          "): filesystem identity differs");
}

}  // namespace
}  // namespace vt::transfer

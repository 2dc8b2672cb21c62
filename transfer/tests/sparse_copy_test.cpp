// A sparse file copied where the system cannot copy between the two files (another file
// system, or one that does not copy) keeps its holes: its data passes through a buffer region
// by region and a final hole is set by the copy's length.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/namespaces.h"
#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;

struct Region {
    uint64_t at;
    uint64_t length;
};

struct SparseFile {
    const char* name;
    uint64_t length;
    std::vector<Region> data;
};

// A large one and one below the size copied inside the system, each ending in a hole.
const SparseFile kSparseFiles[] = {
    {"large.img", 64 * kMiB, {{0, 4096}, {20 * kMiB + 17, kMiB + 5}, {40 * kMiB, 1}}},
    {"small.img", kMiB, {{4096, 4096}}},
};

std::string pattern(uint64_t length, uint64_t seed) {
    std::string bytes(length, '\0');
    for (uint64_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

// Writes the file; false where the file system keeps no holes.
bool write_sparse(const std::string& path, const SparseFile& file) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    if (fd < 0) {
        return false;
    }
    for (const Region& region : file.data) {
        const std::string bytes = pattern(region.length, region.at);
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(region.at)) !=
            static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            return false;
        }
    }
    const bool sized = ::ftruncate(fd, static_cast<off_t>(file.length)) == 0;
    ::close(fd);
    struct stat st {};
    return sized && ::stat(path.c_str(), &st) == 0 &&
           static_cast<uint64_t>(st.st_blocks) * 512 < file.length / 4;
}

// Compares two files block by block.
bool same_contents(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    std::vector<char> one(1 << 20), two(1 << 20);
    while (first && second) {
        first.read(one.data(), static_cast<std::streamsize>(one.size()));
        second.read(two.data(), static_cast<std::streamsize>(two.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(one.begin(), one.begin() + first.gcount(), two.begin())) {
            return false;
        }
    }
    return !first && !second;
}

// The copy reads as its source and takes no more room than its data and a few blocks.
std::string sparse_copy_fault(const std::string& source, const std::string& copy) {
    struct stat from {
    }, to{};
    if (::stat(source.c_str(), &from) != 0 || ::stat(copy.c_str(), &to) != 0) {
        return "missing";
    }
    if (from.st_size != to.st_size || !same_contents(source, copy)) {
        return "contents differ";
    }
    if (to.st_blocks > from.st_blocks + 256 * 1024 / 512) {
        return "written whole: " + std::to_string(to.st_blocks / 2) + " KiB on disk against " +
               std::to_string(from.st_blocks / 2) + " KiB at the source";
    }
    return "";
}

TEST(SparseCopy, HolesAreKeptWhereTheSystemCannotCopyBetweenTheFiles) {
    for (int code : {EXDEV, EOPNOTSUPP}) {
        for (const SparseFile& file : kSparseFiles) {
            SCOPED_TRACE(std::string(file.name) + ", the system copy refused with " +
                         os_error_text(code));
            TempDir tmp;
            testing::make_folder(tmp / "dest");
            if (!write_sparse(tmp / file.name, file)) {
                GTEST_SKIP() << "this file system keeps no holes";
            }
            RecordingEnv env;
            int refused = 0;
            env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
                if (call.op == "copy_range") {
                    ++refused;
                    return testing::errno_error(code);
                }
                return std::nullopt;
            };
            auto done = copy_items(env, {tmp / file.name}, tmp / "dest");
            ASSERT_TRUE(done) << done.error().text;
            EXPECT_GT(refused, 0);
            EXPECT_EQ(sparse_copy_fault(tmp / file.name, tmp / ("dest/" + std::string(file.name))),
                      "");
            EXPECT_EQ(testing::mode_of(tmp / ("dest/" + std::string(file.name))), 0640u);
        }
    }
}

// From this file system to a tmpfs of the test's own: the system copy refuses two file
// systems, and the copy keeps its holes all the same; a folder holding them too.
TEST(SparseCopy, HolesAreKeptOnTheWayToTmpfs) {
    TempDir tmp;
    testing::make_folder(tmp / "box");
    for (const SparseFile& file : kSparseFiles) {
        if (!write_sparse(tmp / file.name, file) ||
            !write_sparse(tmp / ("box/" + std::string(file.name)), file)) {
            GTEST_SKIP() << "this file system keeps no holes";
        }
    }
    testing::make_folder(tmp / "volume");
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (!vt::testing::enter_own_namespaces()) {
            ::_exit(77);
        }
        if (!vt::testing::mount_small_volume(tmp / "volume", 256 * kMiB)) {
            ::_exit(77);
        }
        std::vector<std::string> sources{tmp / "box"};
        for (const SparseFile& file : kSparseFiles) {
            sources.push_back(tmp / file.name);
        }
        auto done = copy_items(system_env(), sources, tmp / "volume");
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().text.c_str());
            ::_exit(1);
        }
        for (const SparseFile& file : kSparseFiles) {
            for (const std::string& relative :
                 {std::string(file.name), "box/" + std::string(file.name)}) {
                auto fault = sparse_copy_fault(tmp / relative, tmp / ("volume/" + relative));
                if (!fault.empty()) {
                    std::fprintf(stderr, "%s: %s\n", relative.c_str(), fault.c_str());
                    ::_exit(2);
                }
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no user and mount namespaces here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vt::transfer

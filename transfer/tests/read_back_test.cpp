// A verified copy reads every file back from where it landed: a destination that stores a byte
// other than the one written fails the copy, names the copy (not the source), and leaves
// nothing at the target.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fuse_mount.h"
#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Flips one stored byte of the file at `path`, as a faulty destination would have stored it.
void flip_stored_byte(const std::string& path, off_t offset) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, offset), 1);
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
    ::close(fd);
}

bool nothing_but(const std::string& folder, const std::vector<std::string>& names) {
    return testing::names_in(folder) == names;
}

struct ReadBackCase {
    const char* what;
    bool folder;
    size_t size;
};

TEST(ReadBack, AByteStoredWrongFailsTheCopyAndNamesTheCopy) {
    for (const ReadBackCase& c :
         {ReadBackCase{"small file", false, 5000}, ReadBackCase{"folder", true, 5000},
          ReadBackCase{"file through the buffer", false, 300000}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        testing::make_folder(tmp / "dest");
        std::string source = tmp / "item";
        std::string copied_name = "item";
        if (c.folder) {
            testing::make_folder(source);
            testing::write_file(source + "/a", "alpha");
            testing::write_file(source + "/b", std::string(c.size, 'b'));
            copied_name = "item/b";
        } else {
            testing::write_file(source, std::string(c.size, 'x'));
        }
        RecordingEnv env;
        bool flipped = false;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // The first read of the copy of that file, before it is read back.
            if (!flipped && call.op == "pread" &&
                call.path.ends_with(c.folder ? "/payload/b" : "/payload")) {
                flipped = true;
                flip_stored_byte(call.path, 100);
            }
            return std::nullopt;
        };
        auto done = copy_items(env, {source}, tmp / "dest");
        ASSERT_TRUE(flipped);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "could not copy " + source + ": the copy written to " +
                                         (tmp / "dest").string() + "/" + copied_name + " " +
                                         kCopyReadBackDifferedText);
        EXPECT_TRUE(nothing_but(tmp / "dest", {}));
    }
}

// A destination file system that stores byte 100 of every file wrong: every way a file is
// copied there (through the buffer, inside the system, a sparse file's regions, the files of a
// folder) fails, says the copy read back different, and leaves nothing at the target.
TEST(ReadBack, ADestinationThatStoresAByteWrongFailsEveryCopyPath) {
    TempDir tmp;
    testing::make_folder(tmp / "src");
    testing::make_folder(tmp / "backing");
    testing::make_folder(tmp / "mnt");
    vt::testing::FuseFaults faults;
    faults.corrupt_offset = 100;
    auto mount = vt::testing::FuseMount::mount(tmp / "backing", tmp / "mnt", faults);
    if (!mount) {
        GTEST_SKIP() << mount.error();
    }
    testing::write_file(tmp / "src/small", std::string(5000, 's'));
    testing::write_file(tmp / "src/large", std::string(5 << 20, 'l'));
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/a",
                        "the first file of the box is long enough to reach byte one "
                        "hundred, where the destination stores it wrong");
    {
        const std::string sparse = tmp / "src/sparse";
        testing::write_file(sparse, "");
        ASSERT_EQ(::truncate(sparse.c_str(), 8 << 20), 0);
        int fd = ::open(sparse.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string data(4096, 'd');
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    for (const char* name : {"small", "large", "sparse", "box"}) {
        SCOPED_TRACE(name);
        const std::string source = tmp / ("src/" + std::string(name));
        auto done = copy_items(system_env(), {source}, mount->mount_point().string());
        ASSERT_FALSE(done);
        const std::string copy =
            (mount->mount_point() / name).string() + (std::string(name) == "box" ? "/a" : "");
        EXPECT_EQ(done.error().text, "could not copy " + source + ": the copy written to " + copy +
                                         " " + kCopyReadBackDifferedText);
        EXPECT_TRUE(nothing_but(mount->mount_point().string(), {}));
    }
}

}  // namespace
}  // namespace vt::transfer

// A verified copy reads every file back from where it landed: a destination that stores a byte
// other than the one written fails the copy, names the copy (not the source), and leaves
// nothing at the target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fuse_mount.h"
#include "transfer/copy.h"
#include "transfer/fingerprint.h"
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
            if (!flipped && (call.op == "pread" || call.op == "read") &&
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

// A destination file system that stores a byte other than the one written (byte 100 of every
// file as it is written, or the first byte as the file is closed) or keeps only half a file
// once it is closed: every way a file is copied there (through the buffer, inside the system,
// a sparse file's regions, the files of a folder, hard-linked files) fails, says the copy read
// back different, and leaves nothing at the target.
TEST(ReadBack, ADestinationThatStoresOtherBytesFailsEveryCopyPath) {
    struct Fault {
        const char* what;
        vt::testing::FuseFaults faults;
    };
    const Fault faults[] = {
        {"a byte stored wrong as written", {.corrupt_offset = 100}},
        {"a byte changed at the close", {.change_at_close = true}},
        {"half the file kept at the close", {.truncate_at_close = true}},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        TempDir tmp;
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "backing");
        testing::make_folder(tmp / "mnt");
        auto mount = vt::testing::FuseMount::mount(tmp / "backing", tmp / "mnt", fault.faults);
        if (!mount) {
            GTEST_SKIP() << mount.error();
        }
        testing::write_file(tmp / "src/small", std::string(5000, 's'));
        testing::write_file(tmp / "src/large", std::string(5 << 20, 'l'));
        testing::make_folder(tmp / "src/box");
        testing::write_file(tmp / "src/box/a",
                            "the first file of the box is long enough to reach byte one "
                            "hundred, where the destination stores it wrong");
        testing::make_folder(tmp / "src/linked");
        testing::write_file(tmp / "src/linked/a", std::string(3000, 'a'));
        ASSERT_EQ(::link((tmp / "src/linked/a").c_str(), (tmp / "src/linked/b").c_str()), 0);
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
        for (const std::string name : {"small", "large", "sparse", "box", "linked"}) {
            SCOPED_TRACE(name);
            const std::string source = tmp / ("src/" + name);
            auto done = copy_items(system_env(), {source}, mount->mount_point().string());
            if (done) {
                ADD_FAILURE() << "copied";
                testing::remove_all((mount->mount_point() / name).string());
                continue;
            }
            const bool folder = name == "box" || name == "linked";
            const std::string copy = (mount->mount_point() / name).string() + (folder ? "/a" : "");
            EXPECT_EQ(done.error().text, "could not copy " + source + ": the copy written to " +
                                             copy + " " + kCopyReadBackDifferedText);
            EXPECT_TRUE(nothing_but(mount->mount_point().string(), {}));
        }
    }
}

// While a folder's later file is copied, an earlier one is rewritten in place with its size
// and its modification time as they were: what landed is what was written, and the source
// holds other bytes now, so the source is named as changed, not the destination. Through the
// buffer (a small file) and inside the system (a large one, whose written bytes this process
// never saw: the source's change time tells).
TEST(ReadBack, ASourceRewrittenInPlaceWithItsTimePutBackIsNamedAsTheSourceThatChanged) {
    for (const size_t size : {size_t(100), size_t(kSystemCopyMinimum + 5)}) {
        SCOPED_TRACE(size);
        TempDir tmp;
        testing::make_folder(tmp / "dest");
        const std::string box = tmp / "box";
        testing::make_folder(box);
        testing::write_file(box + "/a.txt", std::string(size, 'a'));
        testing::write_file(box + "/b.bin", std::string(kSystemCopyMinimum + 1, 'b'));
        struct stat before {};
        ASSERT_EQ(::stat((box + "/a.txt").c_str(), &before), 0);
        RecordingEnv env;
        bool rewritten = false;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (rewritten || call.op != "copy_range" || !call.path.ends_with("/b.bin")) {
                return std::nullopt;
            }
            rewritten = true;
            const std::string path = box + "/a.txt";
            const int fd = ::open(path.c_str(), O_WRONLY);
            const std::string other(size, 'z');
            EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
            const timespec times[2] = {before.st_atim, before.st_mtim};
            EXPECT_EQ(::futimens(fd, times), 0);
            ::close(fd);
            return std::nullopt;
        };
        auto done = copy_items(env, {box}, tmp / "dest");
        ASSERT_TRUE(rewritten);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text,
                  "could not copy " + box + ": " + changed_during_transfer_error(box).text);
        EXPECT_TRUE(nothing_but(tmp / "dest", {}));
    }
}

}  // namespace
}  // namespace vt::transfer

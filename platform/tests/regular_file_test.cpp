/*
 * Checks read_regular_file(path, max_bytes), which returns the whole content of a regular file up
 * to the cap or a FileReadFailure with a kind and a text. Each table case makes its own thing in a
 * fresh temporary folder and reads it on a separate thread with a 5-second deadline. That way, a
 * read that would block on a FIFO or an endless device counts as a failure instead of hanging the
 * test. Refusals are checked by kind: not_regular, not_found, too_large or unreadable.
 */
#include "platform/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using Kind = FileReadFailure::Kind;
using namespace std::chrono_literals;

// The stream is opened in binary and closed at the end of the statement, so the file is complete
// on return.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// One table row. The kind field is compared only when content is empty, that is, when the read
// must be refused.
struct ReadCase {
    const char* name;
    // Makes the thing to read inside the folder and names it.
    std::function<fs::path(const fs::path& folder)> make;
    // This is the cap passed as max_bytes.
    uint64_t max_bytes = 1024;
    std::optional<std::string> content;  // none: refused
    Kind kind = Kind::unreadable;
};

// The cases cover regular files, including the empty one, the cap itself and one byte over; links,
// which are followed; every other file type; and paths that lead nowhere.
const ReadCase kCases[] = {
    {.name = "a regular file",
     .make =
         [](const fs::path& folder) {
             write_file(folder / "a.png", "\x89PNG bytes");
             return folder / "a.png";
         },
     .content = "\x89PNG bytes"},
    {.name = "an empty file",
     .make =
         [](const fs::path& folder) {
             write_file(folder / "empty", "");
             return folder / "empty";
         },
     .content = ""},
    {.name = "a file of exactly the cap",
     .make =
         [](const fs::path& folder) {
             // A file exactly at the cap is read whole.
             write_file(folder / "four", "1234");
             return folder / "four";
         },
     .max_bytes = 4,
     .content = "1234"},
    {.name = "a file over the cap",
     .make =
         [](const fs::path& folder) {
             // One byte over the cap is refused as too_large rather than cut to the cap.
             write_file(folder / "five", "12345");
             return folder / "five";
         },
     .max_bytes = 4,
     .kind = Kind::too_large},
    {.name = "a link to a regular file",
     .make =
         [](const fs::path& folder) {
             write_file(folder / "target", "linked");
             // A symbolic link to a regular file is followed and read.
             fs::create_symlink(folder / "target", folder / "link.png");
             return folder / "link.png";
         },
     .content = "linked"},
    {.name = "a FIFO with no writer",
     .make =
         [](const fs::path& folder) {
             ::mkfifo((folder / "p.png").c_str(), 0600);
             // Opening a FIFO with no writer for reading would block, so it must be refused by its
             // type without waiting.
             return folder / "p.png";
         },
     .kind = Kind::not_regular},
    {.name = "a link to a FIFO",
     .make =
         [](const fs::path& folder) {
             ::mkfifo((folder / "p").c_str(), 0600);
             // The type that counts is the link's target, so a link to a FIFO is refused too.
             fs::create_symlink(folder / "p", folder / "q.png");
             return folder / "q.png";
         },
     .kind = Kind::not_regular},
    {.name = "a character device that never ends",
     .make = [](const fs::path&) { return fs::path("/dev/zero"); },
     .kind = Kind::not_regular},
    {.name = "a folder",
     .make =
         [](const fs::path& folder) {
             fs::create_directory(folder / "folder.png");
             // The ".png" name does not matter; the type decides.
             return folder / "folder.png";
         },
     .kind = Kind::not_regular},
    {.name = "a missing file",
     .make = [](const fs::path& folder) { return folder / "missing.png"; },
     .kind = Kind::not_found},
    {.name = "a path through a regular file",
     .make =
         [](const fs::path& folder) {
             write_file(folder / "plain", "x");
             // A path below a regular file cannot exist, and it is reported as not_found like a
             // missing file.
             return folder / "plain" / "below.png";
         },
     .kind = Kind::not_found},
};

TEST(RegularFile, ReadsRegularFilesAndRefusesEverythingElseWithoutWaiting) {
    for (const ReadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        // The thing is made inside this case's own folder, which is removed at the end of the
        // iteration.
        fs::path path = c.make(folder.path());
        auto reading =
            std::async(std::launch::async, [&] { return read_regular_file(path, c.max_bytes); });
        // Past the deadline, FAIL returns from the test, and the future's destructor then waits
        // for the thread. So the stuck read must be released first.
        if (reading.wait_for(5s) != std::future_status::ready) {
            // Release a read stuck on a FIFO so that the test can end.
            int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
            FAIL() << "the read waited on " << path;
        }
        auto result = reading.get();
        if (c.content) {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(*result, *c.content);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
            // Every refusal carries a text that names its reason.
            EXPECT_FALSE(result.error().text.empty());
        }
    }
}

TEST(RegularFile, AFileWithoutReadPermissionIsUnreadable) {
    testing::TempDir folder;
    auto path = folder.path() / "secret.png";
    write_file(path, "secret");
    ::chmod(path.c_str(), 0000);
    // Root opens the file anyway, so the refusal cannot be observed then.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    auto result = read_regular_file(path, 1024);
    ASSERT_FALSE(result);
    // A permission error is reported as unreadable, not as not_found.
    EXPECT_EQ(result.error().kind, Kind::unreadable);
}

}  // namespace
}  // namespace vt

// What a failed copy, move or zip tells the user when the real system stops it: a full disk
// and a tree deeper than the system's path limit, each naming the item and the stage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>

#include "tests/support/namespaces.h"
#include "transfer/copy.h"
#include "transfer/move.h"
#include "transfer/paths.h"
#include "transfer/tests/test_support.h"
#include "transfer/tree_removal.h"
#include "transfer/zip_archive.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

constexpr const char* kDiskFull = "the disk is full (No space left on device (os error 28))";

// Runs `body` in a child whose user and mount namespaces are its own, with a 256 KiB tmpfs
// mounted at `small`; what the body answers, or none when such namespaces are not allowed.
std::optional<std::string> on_small_volume(const std::string& small,
                                           const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return std::nullopt;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (!vt::testing::enter_own_namespaces() ||
            !vt::testing::mount_small_volume(small, 256 * 1024)) {
            ::_exit(77);
        }
        std::string answer = body();
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return answer;
}

std::string random_bytes(std::size_t size) {
    std::mt19937_64 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// Fills the volume of `folder` to its last byte.
void fill_volume(const std::string& folder) {
    int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

// Hidden staging, quarantine or work folders left anywhere under `folder`.
bool holds_leftovers(const std::string& folder) {
    for (const auto& [path, what] : testing::tree_snapshot(folder)) {
        if (path.find(".vantorelk-") != std::string::npos || path.find("zip-") == 0) {
            return true;
        }
    }
    return false;
}

class FailureMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "src/tree");
        testing::make_folder(tmp / "src/tree/sub");
        testing::make_folder(tmp / "small");
        testing::write_file(tmp / "src/one.bin", random_bytes(1 << 20));
        testing::write_file(tmp / "src/large.bin", random_bytes(5 << 20));
        testing::write_file(tmp / "src/tree/sub/one.bin", random_bytes(1 << 20));
        testing::write_file(tmp / "src/note.txt", "a note");
        before_ = testing::tree_snapshot(tmp / "src");
    }

    TempDir tmp;
    std::map<std::string, std::string> before_;
};

ZipJobOptions zip_options(const std::string& capture) {
    ZipJobOptions options;
    options.capture_folder = [capture]() -> vt::Result<std::string> { return capture; };
    options.now_ms = [] { return uint64_t{1000}; };
    return options;
}

// Each transfer onto a volume with too little room fails at the write that found it full,
// names the item (and for a zip the archive), and loses nothing: the sources are as they
// were and no hidden folder is left on the small volume.
TEST_F(FailureMessagesTest, AFullDiskIsSaidWithTheItemAndTheStage) {
    const std::string small = tmp / "small";
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    };
    auto answer = [](const Status& status) { return status ? "done" : status.error().text; };
    const Case cases[] = {
        {"a file copied",
         [&] { return answer(copy_items(system_env(), {tmp / "src/one.bin"}, small, "")); },
         "could not copy " + (tmp / "src/one.bin").string() +
             ": could not write the copy: " + kDiskFull},
        {"a large file copied inside the system",
         [&] { return answer(copy_items(system_env(), {tmp / "src/large.bin"}, small, "")); },
         "could not copy " + (tmp / "src/large.bin").string() +
             ": could not write the copy: " + kDiskFull},
        {"a file inside a copied folder",
         [&] { return answer(copy_items(system_env(), {tmp / "src/tree"}, small, "")); },
         "could not copy " + (tmp / "src/tree").string() + ": could not write the copy of " +
             (tmp / "src/tree/sub/one.bin").string() + ": " + kDiskFull},
        {"a second item after a first copied",
         [&] {
             return answer(
                 copy_items(system_env(), {tmp / "src/note.txt", tmp / "src/one.bin"}, small, ""));
         },
         "could not copy " + (tmp / "src/one.bin").string() +
             ": could not write the copy: " + kDiskFull +
             ". 1 item(s) completed before this failure and were left in the destination"},
        {"a zip in a capture folder on the volume",
         [&] {
             auto zipped = build_zip_archive({tmp / "src/one.bin"}, zip_options(small));
             return zipped ? *zipped : zipped.error().text;
         },
         "could not write " + small + "/zip-1000/one.zip while adding " +
             (tmp / "src/one.bin").string() + ": " + kDiskFull},
        {"a move whose journal folder is on the volume",
         [&] {
             testing::make_folder(small + "/journal");
             fill_volume(small);
             testing::make_folder(tmp / "src/elsewhere");
             auto moved = move_items(system_env(), {tmp / "src/note.txt"}, tmp / "src/elsewhere",
                                     small + "/journal");
             ::rmdir((tmp / "src/elsewhere").c_str());
             ::unlink((small + "/filler").c_str());
             return answer(moved);
         },
         "could not move " + (tmp / "src/note.txt").string() +
             ": could not write a move journal in " + small + "/journal: " + kDiskFull},
    };
    for (const Case& c : cases) {
        auto told = on_small_volume(small, [&] {
            std::string message = c.run();
            return holds_leftovers(small) ? "left behind: " + message : message;
        });
        if (!told) {
            GTEST_SKIP() << "cannot mount a small file system here";
        }
        EXPECT_EQ(*told, c.expected) << c.name;
        EXPECT_EQ(testing::tree_snapshot(tmp / "src"), before_) << c.name;
    }
}

// A chain of folders "dd" deeper than the system's path limit, made a level at a time
// through descriptors; its path.
std::string make_deep_tree(const std::string& top, int levels) {
    ::mkdir(top.c_str(), 0755);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < levels; ++level) {
        ::mkdirat(fd, "dd", 0755);
        int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
    ::close(file);
    ::close(fd);
    return top;
}

// A walk that reaches paths longer than the system takes stops there and says how deep it
// got and where, from the selected item; nothing of the copy is left behind.
TEST_F(FailureMessagesTest, ATreeDeeperThanThePathLimitIsSaidToBeNestedTooDeeply) {
    const std::string deep = make_deep_tree(tmp / "deep", 1400);
    testing::make_folder(tmp / "dst");
    testing::make_folder(tmp / "capture");
    const std::string nested =
        " is nested too deeply \\((\\d+) folders down\\): File name too "
        "long \\(os error 36\\)$";
    auto quoted = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    struct Case {
        const char* name;
        std::string message;
        std::string pattern;
    };
    auto copied = copy_items(system_env(), {deep}, tmp / "dst", "");
    auto zipped = build_zip_archive({deep}, zip_options(tmp / "capture"));
    const Case cases[] = {
        {"copy", copied ? "done" : copied.error().text,
         "^could not copy " + quoted(deep) + ": " + quoted(deep) + "/…/dd/dd/dd" + nested},
        {"zip", zipped ? *zipped : zipped.error().text,
         "^" + quoted(deep) + "/…/dd/dd/dd" + nested},
    };
    for (const Case& c : cases) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(c.message, match, std::regex(c.pattern)))
            << c.name << ": " << c.message;
        // Stopped where the paths reach the limit, 3 characters a level.
        int depth = std::stoi(match[1]);
        EXPECT_GT(depth, 1300) << c.name;
        EXPECT_LT(depth, 1400) << c.name;
    }
    EXPECT_EQ(testing::names_in(tmp / "dst"), std::vector<std::string>{});
    EXPECT_FALSE(holds_leftovers(tmp / "capture"));
    // Removed through descriptors: its paths are too long for the usual removal.
    EXPECT_TRUE(remove_tree(system_env(), deep));
}

}  // namespace
}  // namespace vt::transfer

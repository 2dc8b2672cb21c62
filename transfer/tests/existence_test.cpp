/*
 * Tests check_paths_exist, which answers one boolean per path in the order given, or a single
 * error for the whole call. SetUp fills the fixture folder with a file, a folder, a link to the
 * folder and a link to a name that is never made.
 */
#include "transfer/existence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

class ExistenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_file(dir_ / "file", "x");
        testing::make_folder(dir_ / "folder");
        // "to-folder" is expected to exist, so a link is answered by what it points to.
        ASSERT_EQ(::symlink((dir_ / "folder").c_str(), (dir_ / "to-folder").c_str()), 0);
        // "gone" is never created, so this link dangles and its answer is false rather than an
        // error.
        ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);
    }
    TempDir dir_;
};

TEST_F(ExistenceTest, AnswersOneBooleanPerPathInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<bool> expected;
    };
    // An empty list gives an empty answer, an empty string gives false rather than an error, and a
    // repeated path is answered at each of its positions.
    const Case cases[] = {
        {"empty list", {}, {}},
        {"only the second missing",
         {dir_ / "file", dir_ / "missing", dir_ / "folder"},
         {true, false, true}},
        {"link to a folder, dangling link", {dir_ / "to-folder", dir_ / "dangling"}, {true, false}},
        {"empty string", {""}, {false}},
        {"repeated path", {dir_ / "file", dir_ / "file"}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = check_paths_exist(c.paths);
        ASSERT_TRUE(found.has_value()) << found.error().text;
        EXPECT_EQ(*found, c.expected);
    }
}

TEST_F(ExistenceTest, FailuresOtherThanAbsenceRejectTheWholeCall) {
    // Each link points at the other, so resolving loop-a never ends and the system gives ELOOP.
    ASSERT_EQ(::symlink((dir_ / "loop-b").c_str(), (dir_ / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "loop-a").c_str(), (dir_ / "loop-b").c_str()), 0);
    struct Case {
        const char* name;
        std::string bad_path;
        std::string text;
    };
    const Case cases[] = {
        {"below a regular file", dir_ / "file/child", os_error_text(ENOTDIR)},
        {"file with a trailing separator", dir_ / "file/", os_error_text(ENOTDIR)},
        {"symbolic link loop", dir_ / "loop-a", os_error_text(ELOOP)},
        {"name too long", dir_ / std::string(300, 'n'), os_error_text(ENAMETOOLONG)},
        {"NUL byte", dir_ / std::string("fi\0le", 5), kUnexpectedNulText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEnv env;
        // A good path comes before the bad one, so one good answer does not rescue the call, and
        // the folder after it must never be queried.
        auto found = check_paths_exist({dir_ / "file", c.bad_path, dir_ / "folder"}, env);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().text, c.text);
        // The path after the failing one is never queried.
        for (const auto& call : env.calls) {
            EXPECT_NE(call.path, dir_ / "folder");
        }
    }
}

TEST_F(ExistenceTest, UnsearchableFolderGivesThePermissionText) {
    // Lets the unprivileged child search the test folder to reach "locked" and "file".
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    testing::make_folder(dir_ / "locked", 0700);
    testing::write_file(dir_ / "locked/inside", "x");
    ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);  // also for a test run without root
    std::string expected = os_error_text(EACCES);
    // An empty status means privileges could not be dropped; the child gives 0 only when the call
    // failed with exactly the EACCES text.
    auto status = testing::run_unprivileged([&] {
        auto found = check_paths_exist({dir_ / "locked/inside", dir_ / "file"});
        return !found.has_value() && found.error().text == expected ? 0 : 1;
    });
    ::chmod((dir_ / "locked").c_str(), 0700);
    if (!status) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace vt::transfer

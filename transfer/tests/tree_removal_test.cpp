// The staging folder of a failed copy is removed through folder descriptors: a link planted
// anywhere in it during the removal is removed as a link, and nothing it points to is touched.

#include "transfer/tree_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// A folder tree whose copy fails at its last entry, a link, once the rest is staged.
class PlantedLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "src/box");
        testing::make_folder(tmp / "src/box/a");
        testing::write_file(tmp / "src/box/a/one", "1");
        testing::make_folder(tmp / "src/box/b");
        testing::write_file(tmp / "src/box/b/two", "2");
        testing::make_folder(tmp / "src/box/b/deeper", 0555);
        ::symlink("a", (tmp / "src/box/z").c_str());
        testing::make_folder(tmp / "dest");
        testing::make_folder(tmp / "precious");
        testing::write_file(tmp / "precious/keep", "keep");
        testing::make_folder(tmp / "precious/sub");
        testing::write_file(tmp / "precious/sub/keep", "keep");
        testing::make_folder(tmp / "away");
    }

    TempDir tmp;
};

TEST_F(PlantedLinkTest, ALinkSwappedInDuringTheRemovalIsNeverFollowed) {
    // Where in the walk of staged folder "b" the swap happens: before the call named.
    const char* const points[] = {"lstatat", "openat", "listat", "rmdirat"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        const auto before = testing::tree_snapshot(tmp / "precious");
        RecordingEnv env;
        bool failing = false;
        bool planted = false;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (call.op == "lstat" && call.path == tmp / "src/box/z") {
                failing = true;  // from here on the copy unwinds
            }
            if (!failing || planted || call.op != point || !call.path.ends_with("/payload/b")) {
                return std::nullopt;
            }
            planted = true;
            const std::string staged = call.path;
            const std::string moved = tmp / ("away/" + std::string(point));
            EXPECT_EQ(::rename(staged.c_str(), moved.c_str()), 0);
            EXPECT_EQ(::symlink((tmp / "precious").c_str(), staged.c_str()), 0);
            return std::nullopt;
        };
        auto done = copy_items(env, {tmp / "src/box"}, tmp / "dest");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "could not copy " + (tmp / "src/box").string() + ": " +
                                         (tmp / "src/box/z").string() +
                                         ": symbolic links are not supported");
        EXPECT_TRUE(planted);
        EXPECT_EQ(testing::tree_snapshot(tmp / "precious"), before);
        EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
        for (const auto& call : env.calls) {
            EXPECT_FALSE(call.path.starts_with((tmp / "precious").string())) << call.text();
        }
    }
}

// Read-only folders of a partial copy are made writable through their own descriptor; a
// file, a missing name and a link to a folder are taken as they are.
TEST(RemoveTree, EmptiesReadOnlyFoldersAndRemovesLinksAsLinks) {
    TempDir tmp;
    testing::make_folder(tmp / "tree");
    testing::make_folder(tmp / "tree/locked");
    testing::write_file(tmp / "tree/locked/part", "half", 0444);
    testing::make_folder(tmp / "tree/locked/inner", 0500);
    ::chmod((tmp / "tree/locked").c_str(), 0500);
    testing::make_folder(tmp / "outside");
    testing::write_file(tmp / "outside/keep", "keep", 0444);
    ::symlink((tmp / "outside").c_str(), (tmp / "tree/link").c_str());
    ::symlink((tmp / "outside").c_str(), (tmp / "top-link").c_str());
    testing::write_file(tmp / "file", "x");

    for (const char* name : {"tree", "top-link", "file", "missing"}) {
        EXPECT_TRUE(remove_tree(system_env(), tmp / name)) << name;
        EXPECT_FALSE(testing::exists(tmp / name)) << name;
    }
    EXPECT_EQ(testing::read_file(tmp / "outside/keep"), "keep");
    EXPECT_EQ(testing::mode_of(tmp / "outside"), 0755u);
}

}  // namespace
}  // namespace vt::transfer

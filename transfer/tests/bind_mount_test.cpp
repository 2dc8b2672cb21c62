// A folder inside a selected folder, shown at another path by a bind mount and chosen as the
// destination, is the selected folder receiving itself: refused before anything is made.

#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/move.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

TEST(BindMount, ASourcesOwnSubfolderMountedElsewhereIsRefusedAsIntoItself) {
    TempDir tmp;
    testing::make_folder(tmp / "project");
    testing::make_folder(tmp / "project/build");
    testing::write_file(tmp / "project/main.c", "int main;");
    testing::make_folder(tmp / "shown");
    if (::mount((tmp / "project/build").c_str(), (tmp / "shown").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here";
    }
    const auto before = testing::tree_snapshot(tmp / "project");
    auto copied = copy_items(system_env(), {tmp / "project"}, tmp / "shown");
    auto moved = move_items(system_env(), {tmp / "project"}, tmp / "shown", tmp / "journals");
    // The same mount, one folder further down.
    testing::make_folder(tmp / "project/build/out");
    auto deeper = copy_items(system_env(), {tmp / "project"}, tmp / "shown/out");
    ::rmdir((tmp / "project/build/out").c_str());
    const auto after = testing::tree_snapshot(tmp / "project");
    ::umount((tmp / "shown").c_str());

    const std::string refusal =
        "cannot copy or move " + (tmp / "project").string() + " into itself";
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text, refusal);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, refusal);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().text, refusal);
    EXPECT_EQ(after, before);

    // A folder beside it, copied to the same mount, is not refused.
    testing::make_folder(tmp / "other");
    ASSERT_EQ(::mount((tmp / "project/build").c_str(), (tmp / "shown").c_str(), nullptr, MS_BIND,
                      nullptr),
              0);
    auto beside = copy_items(system_env(), {tmp / "other"}, tmp / "shown");
    ::umount((tmp / "shown").c_str());
    EXPECT_TRUE(beside) << beside.error().text;
    EXPECT_TRUE(testing::exists(tmp / "project/build/other"));
}

}  // namespace
}  // namespace vt::transfer

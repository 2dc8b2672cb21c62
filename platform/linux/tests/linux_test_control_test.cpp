/*
 * Checks that `open_test_control_fifo` accepts only a FIFO at the given path itself, with
 * owner-only permissions. Symbolic links, group- or world-writable FIFOs, regular files,
 * directories and missing paths are all refused. Each case empties the temporary folder, plants
 * one entry at "control" and compares whether a descriptor came back. An accepted descriptor is
 * also checked to return from a read at once.
 */
#include "platform/linux/test_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace vt::linux_backend {
namespace {

namespace fs = std::filesystem;

class TestControlFifo : public ::testing::Test {
  protected:
    vt::testing::TempDir temp_{"vt-control"};
    // Declared after `temp_`, so it binds to the path of an already constructed folder.
    const fs::path& folder_ = temp_.path();
};

struct ControlCase {
    const char* what;
    // Builds the entry to test at `at`; `folder` is where a link's target can go.
    std::function<void(const fs::path& folder, const fs::path& at)> plant;
    bool accepted;
};

TEST_F(TestControlFifo, OnlyAPrivateFifoItselfIsOpened) {
    const ControlCase cases[] = {
        {"a private FIFO", [](auto&, auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
        {"a link to a private FIFO",
         [](auto& folder, auto& at) {
             ASSERT_EQ(::mkfifo((folder / "real").c_str(), 0600), 0);
             fs::create_symlink(folder / "real", at);
         },
         false},
        {"a FIFO others may write",
         [](auto&, auto& at) {
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
             // 0622 adds write permission for group and others to the FIFO.
             ASSERT_EQ(::chmod(at.c_str(), 0622), 0);
         },
         false},
        {"a plain file", [](auto&, auto& at) { std::ofstream(at) << "activate quit\n"; }, false},
        {"a folder", [](auto&, auto& at) { fs::create_directory(at); }, false},
        {"nothing", [](auto&, auto&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared and recreated so entries from an earlier case cannot affect this one.
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        const fs::path control = folder_ / "control";
        c.plant(folder_, control);
        auto opened = open_test_control_fifo(control);
        EXPECT_EQ(opened.has_value(), c.accepted);
        if (opened) {
            // Never blocks, whether a writer is there or not.
            char byte;
            // Nothing was written, so the read must fail at once with -1 rather than wait or
            // return data.
            EXPECT_EQ(::read(*opened, &byte, 1), -1);
            ::close(*opened);
        }
    }
}

}  // namespace
}  // namespace vt::linux_backend

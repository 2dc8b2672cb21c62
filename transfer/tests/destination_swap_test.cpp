// A destination folder replaced by a link to another folder while a copy or a move runs, at
// each step where an item is put into it: the run ends in the folder that was planned or
// fails, and nothing reaches the link's target.

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "transfer/copy.h"
#include "transfer/move.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

struct SwapCase {
    const char* what;
    bool move;
    // Whether the destination is swapped just before this call (given the temporary folder).
    std::function<bool(const RecordingEnv::Call&, const TempDir&)> at;
    std::string message_start;  // relative to the temporary folder's path: "{}" stands for it
    std::vector<std::string> planned_folder_holds;  // the names in the real destination
};

std::string with_root(std::string text, const std::string& root) {
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at)) {
        text.replace(at, 2, root);
        at += root.size();
    }
    return text;
}

TEST(DestinationSwap, TheRunEndsInThePlannedFolderOrFailsAndTheLinksTargetStaysEmpty) {
    auto nth_staging = [](int n) {
        return [n, seen = 0](const RecordingEnv::Call& call, const TempDir& tmp) mutable {
            return call.op == "mkdir" &&
                   call.path.starts_with((tmp / "dest/.vantorelk-").string()) && ++seen == n;
        };
    };
    const std::vector<SwapCase> cases = {
        {"copy: while the second staging folder is made",
         false,
         nth_staging(2),
         "could not copy {}/src/two: destination changed while the transfer was running "
         "({}/dest): it is no longer the folder that was planned. 1 item(s) completed",
         {"one"}},
        {"copy: as the second item is put in place",
         false,
         [](const RecordingEnv::Call& call, const TempDir& tmp) {
             return call.op == "rename" && call.to == tmp / "dest/two";
         },
         "could not copy {}/src/three: destination changed while the transfer was running "
         "({}/dest): it is no longer the folder that was planned. 2 item(s) completed",
         {"one", "two"}},
        {"move: as the second item is renamed into the destination",
         true,
         [](const RecordingEnv::Call& call, const TempDir& tmp) {
             return call.op == "rename" && call.to == tmp / "dest/two";
         },
         "could not verify the move of {}/src/two: No such file or directory (os error 2). The "
         "source was restored to its original location",
         {"one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "dest");
        testing::make_folder(tmp / "elsewhere");
        std::vector<std::string> sources;
        for (const char* name : {"one", "two", "three"}) {
            testing::write_file(tmp / ("src/" + std::string(name)), name);
            sources.push_back(tmp / ("src/" + std::string(name)));
        }
        RecordingEnv env;
        bool swapped = false;
        auto at = c.at;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (!swapped && at(call, tmp)) {
                swapped = true;
                ::rename((tmp / "dest").c_str(), (tmp / "dest.old").c_str());
                ::symlink((tmp / "elsewhere").c_str(), (tmp / "dest").c_str());
            }
            return std::nullopt;
        };
        auto done = c.move ? move_items(env, sources, tmp / "dest", tmp / "journal")
                           : copy_items(env, sources, tmp / "dest");
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().text.starts_with(with_root(c.message_start, tmp.path())))
            << done.error().text;
        EXPECT_TRUE(testing::names_in(tmp / "elsewhere").empty());
        EXPECT_EQ(testing::names_in(tmp / "dest.old"), c.planned_folder_holds);
        // Every item is in exactly one place: moved ones only in the planned folder.
        for (const char* name : {"one", "two", "three"}) {
            const bool arrived = testing::exists(tmp / ("dest.old/" + std::string(name)));
            if (arrived) {
                EXPECT_EQ(testing::read_file(tmp / ("dest.old/" + std::string(name))), name);
            }
            EXPECT_EQ(testing::exists(tmp / ("src/" + std::string(name))), !(c.move && arrived))
                << name;
        }
        if (c.move) {
            EXPECT_TRUE(testing::names_in(tmp / "journal").empty());
        }
    }
}

}  // namespace
}  // namespace vt::transfer

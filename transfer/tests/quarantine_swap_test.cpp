// A move's quarantine container sits in the source's folder, which may be a group folder others
// can rename entries in (2775, not sticky). Another user who swaps one of the owner's folders
// into the container's name at any step, and perhaps renames the item aside first, must not
// make the move delete, empty or fill that folder, and a failed move names where the item is.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/move.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

constexpr gid_t kTeamGroup = 65534;

struct Team {
    TempDir tmp;
    std::string team = tmp / "team";
    std::string item = tmp / "team/item";
    std::string project = tmp / "team/Project";
    std::string dest = tmp / "dest";
    std::string journals = tmp / "app/move-journal";

    explicit Team(bool folder) {
        ::chmod(tmp.path().c_str(), 0755);
        testing::make_folder(team, 0755);
        EXPECT_EQ(::chown(team.c_str(), 0, kTeamGroup), 0);
        EXPECT_EQ(::chmod(team.c_str(), 02775), 0);
        if (folder) {
            testing::make_folder(item, 0755);
            testing::write_file(item + "/inner", "inner");
        } else {
            testing::write_file(item, "payload");
        }
        // The owner's folder that no one else could delete: not writable by the group.
        testing::make_folder(project, 0755);
        testing::write_file(project + "/plan.txt", "keep");
        testing::make_folder(project + "/notes", 0555);
        testing::make_folder(dest, 0755);
    }

    std::optional<std::string> container() const {
        for (const auto& name : testing::names_in(team)) {
            if (name.starts_with(kQuarantinePrefix)) {
                return team + "/" + name;
            }
        }
        return std::nullopt;
    }

    // The folder in the team folder that is Project by its inode, wherever it is named now.
    std::optional<std::string> project_now(ino_t inode) const {
        for (const auto& name : testing::names_in(team)) {
            if (testing::inode_of(team + "/" + name) == inode) {
                return team + "/" + name;
            }
        }
        return std::nullopt;
    }
};

// Every path a message says the item was retained at.
std::vector<std::string> retained_places(const std::string& text) {
    std::vector<std::string> places;
    const std::string marker = "retained at ";
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + marker.size())) {
        size_t start = at + marker.size();
        size_t end = text.find_first_of(" ,", start);
        std::string place = text.substr(start, end == std::string::npos ? end : end - start);
        while (!place.empty() && (place.back() == '.' || place.back() == ':')) {
            place.pop_back();
        }
        places.push_back(place);
    }
    return places;
}

int calls_of_a_move(bool folder) {
    Team t(folder);
    RecordingEnv env;
    int calls = 0;
    env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
        ++calls;
        return std::nullopt;
    };
    EXPECT_TRUE(move_items(env, {t.item}, t.dest, t.journals));
    return calls;
}

TEST(QuarantineSwap, AnotherUserSwappingAFolderIntoTheContainerNameLosesNothingOfTheOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    for (const bool folder : {false, true}) {
        const int steps = calls_of_a_move(folder);
        ASSERT_GT(steps, 15);
        for (const bool aside_first : {false, true}) {
            int swaps = 0;
            int moved = 0;
            for (int step = 1; step <= steps; ++step) {
                SCOPED_TRACE(std::string(folder ? "folder" : "file") +
                             (aside_first ? ", item renamed aside," : "") +
                             " container swapped at call " + std::to_string(step));
                Team t(folder);
                const ino_t project = testing::inode_of(t.project);
                const ino_t item = testing::inode_of(t.item);
                const auto project_contents = testing::contents_of(t.project);
                const auto item_contents =
                    folder ? testing::contents_of(t.item) : std::map<std::string, std::string>{};
                RecordingEnv env;
                int call = 0;
                env.before = [&](const RecordingEnv::Call&) -> std::optional<Error> {
                    if (++call != step) {
                        return std::nullopt;
                    }
                    auto container = t.container();
                    if (!container) {
                        return std::nullopt;
                    }
                    const std::string aside = t.team + "/aside";
                    auto swapped = testing::run_unprivileged([&] {
                        if (aside_first) {
                            (void)::rename(t.item.c_str(), aside.c_str());
                        }
                        return ::syscall(SYS_renameat2, AT_FDCWD, t.project.c_str(), AT_FDCWD,
                                         container->c_str(), RENAME_EXCHANGE) == 0
                                   ? 0
                                   : 1;
                    });
                    EXPECT_TRUE(swapped.has_value());
                    swaps += swapped == 0 ? 1 : 0;
                    return std::nullopt;
                };
                auto done = move_items(env, {t.item}, t.dest, t.journals);
                const std::string text = done ? "" : done.error().text;

                // Project is whole, wherever it is named now, and holds nothing of the move.
                auto project_place = t.project_now(project);
                ASSERT_TRUE(project_place.has_value()) << text;
                EXPECT_EQ(testing::contents_of(*project_place), project_contents) << text;

                // The item is where the move left it or the other user put it, or where the
                // message says it is.
                std::vector<std::string> places = {t.dest + "/item", t.item, t.team + "/aside"};
                for (const auto& place : retained_places(text)) {
                    places.push_back(place);
                }
                std::optional<std::string> found;
                for (const auto& place : places) {
                    if (testing::exists(place) && testing::inode_of(place) == item) {
                        found = place;
                    }
                }
                ASSERT_TRUE(found.has_value()) << text;
                if (folder) {
                    EXPECT_EQ(testing::contents_of(*found), item_contents) << text;
                }
                for (const auto& place : retained_places(text)) {
                    EXPECT_EQ(testing::exists(place) ? testing::inode_of(place) : 0, item)
                        << "the message names " << place << ": " << text;
                }
                moved += done ? 1 : 0;
            }
            EXPECT_GT(swaps, 5);
            std::printf("%s%s: container swapped at %d of %d calls, %d moves completed\n",
                        folder ? "folder" : "file", aside_first ? " renamed aside" : "", swaps,
                        steps, moved);
        }
    }
}

}  // namespace
}  // namespace vt::transfer

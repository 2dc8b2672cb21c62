// The platform's atomic write (the stores' saves, the captures) through the engine's seam.
#include "platform/common/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "platform/common/json_store.h"
#include "platform/common/os_error.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

constexpr int kPid = 4242;

// The changes made, the temporary's counter (process-wide) shown as N.
std::vector<std::string> changes(const RecordingEnv& env) {
    std::vector<std::string> texts;
    for (const auto& text : env.call_texts(true)) {
        texts.push_back(std::regex_replace(text, std::regex(R"(\.tmp-(\d+)-\d+)"), ".tmp-$1-N"));
    }
    return texts;
}

bool is_temporary(const RecordingEnv::Call& call) {
    return call.path.find(".f.tmp-") != std::string::npos;
}

TEST(AtomicWrite, WritesAndFlushesATemporaryThenRenamesItOverAndFlushesTheFolder) {
    TempDir tmp;
    testing::write_file(tmp / "f", "old", 0644);
    RecordingEnv env;
    env.fixed_pid = kPid;
    ASSERT_TRUE(write_file_atomically(tmp / "f", "new", 0600, env).has_value());
    const std::string temporary = tmp / ".f.tmp-4242-N";
    EXPECT_EQ(changes(env), (std::vector<std::string>{
                                "create " + temporary,
                                "write " + temporary,
                                "fsync " + temporary,
                                "replace " + temporary + " -> " + (tmp / "f").string(),
                                "fsync " + tmp.path().string(),
                            }));
    EXPECT_EQ(testing::read_file(tmp / "f"), "new");
    EXPECT_EQ(testing::mode_of(tmp / "f"), 0600u);
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"f"});
}

// Each failing call gives its own error (kind, text and code) and leaves the old file and no
// temporary.
TEST(AtomicWrite, AFailureAtAnyStepKeepsTheOldFileAndTheSystemsError) {
    struct Case {
        std::string op;
        int code;
    };
    const Case cases[] = {
        {"create", EACCES}, {"create", ENOSPC}, {"write", ENOSPC},   {"write", EIO},
        {"fsync", EIO},     {"close", EIO},     {"replace", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + std::to_string(c.code));
        TempDir tmp;
        testing::write_file(tmp / "f", "old");
        RecordingEnv env;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (call.op == c.op && is_temporary(call)) {
                return testing::errno_error(c.code);
            }
            return std::nullopt;
        };
        auto written = write_file_atomically(tmp / "f", "new", 0600, env);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), os_error(c.code));
        EXPECT_EQ(testing::read_file(tmp / "f"), "old");
        EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"f"});
    }
}

TEST(AtomicWrite, AnInterruptedWriteIsRepeated) {
    TempDir tmp;
    RecordingEnv env;
    int writes = 0;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "write" && ++writes == 1) {
            return testing::errno_error(EINTR);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(write_file_atomically(tmp / "f", "new", 0600, env).has_value());
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(testing::read_file(tmp / "f"), "new");
}

// The step before the rename (a store setting its damaged file aside) sees the complete,
// flushed temporary and the old file; its failure abandons the write.
TEST(AtomicWrite, TheStepBeforeTheRenameSeesTheWholeTemporaryAndMayAbandonTheWrite) {
    TempDir tmp;
    testing::write_file(tmp / "f", "old");
    RecordingEnv env;
    env.fixed_pid = kPid;
    std::vector<std::string> seen;
    auto written = write_file_atomically(tmp / "f", "new", 0600, env, [&]() -> Status {
        seen = changes(env);
        for (const auto& name : testing::names_in(tmp.path())) {
            seen.push_back(name + " " + testing::read_file(tmp / name));
        }
        return fail(ErrorKind::already_exists, "kept aside elsewhere");
    });
    const std::string temporary = tmp / ".f.tmp-4242-N";
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2], "fsync " + temporary);
    EXPECT_TRUE(seen[3].starts_with(".f.tmp-4242-") && seen[3].ends_with(" new")) << seen[3];
    EXPECT_EQ(seen[4], "f old");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), (Error{ErrorKind::already_exists, "kept aside elsewhere", 0}));
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"f"});
}

// Killed before any of its changes, the file is the old one or the new one, never a part;
// what a kill leaves behind is a temporary named for its writer, which is gone.
TEST(AtomicWrite, AKillAtAnyStepLeavesTheOldOrTheNewFileAndOnlyADeadWritersTemporary) {
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE(kill_at);
        TempDir tmp;
        testing::write_file(tmp / "f", "old");
        const auto end = testing::run_killed_at(kill_at, false, [&](Env& env) {
            if (!write_file_atomically(tmp / "f", "new", 0600, env)) {
                ::_exit(1);
            }
        });
        const std::string contents = testing::read_file(tmp / "f");
        EXPECT_TRUE(contents == "old" || contents == "new") << contents;
        for (const auto& name : testing::names_in(tmp.path())) {
            if (name == "f") {
                continue;
            }
            const auto owner = atomic_write_temporary_owner(name, "f");
            ASSERT_TRUE(owner.has_value()) << name;
            EXPECT_NE(::kill(*owner, 0), 0) << name;
        }
        if (end == testing::RunEnd::completed) {
            EXPECT_EQ(contents, "new");
            EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"f"});
            EXPECT_GT(kill_at, 4);
            break;
        }
    }
}

// A store's save goes through the seam too: a full disk is told with the system's error,
// kind and code kept, and a damaged file is only set aside once the new one is complete.
TEST(AtomicWrite, AStoresSaveOnAFullDiskKeepsTheFileAndTheError) {
    TempDir tmp;
    testing::write_file(tmp / "settings.json", "{\"theme\": ");
    RecordingEnv env;
    bool full = true;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (full && call.op == "write") {
            return testing::errno_error(ENOSPC);
        }
        return std::nullopt;
    };
    const auto stamp = std::chrono::sys_days{std::chrono::December / 16 / 2026};
    JsonStoreService service(JsonStoreOptions{
        .data_dir = [&]() -> Result<std::filesystem::path> { return tmp.path(); },
        .timer_thread = false,
        .report = [](std::string_view) {},
        .wall_clock = [&] { return std::chrono::system_clock::time_point(stamp); },
        .files = &env,
    });
    auto store = service.open("settings.json");
    ASSERT_TRUE(store.has_value());
    (*store)->set("theme", Json("dark"));
    auto saved = (*store)->save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(
        saved.error(),
        (Error{ErrorKind::other,
               "could not save the store settings.json: No space left on device (os error 28)",
               ENOSPC}));
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(testing::read_file(tmp / "settings.json"), "{\"theme\": ");

    full = false;
    ASSERT_TRUE((*store)->save().has_value());
    EXPECT_EQ(
        testing::names_in(tmp.path()),
        (std::vector<std::string>{"settings.json", "settings.json.damaged-20261216T000000Z"}));
    EXPECT_EQ(testing::read_file(tmp / "settings.json"), "{\n  \"theme\": \"dark\"\n}");
}

}  // namespace
}  // namespace vt::transfer

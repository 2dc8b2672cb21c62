/*
 * Tests copy_items, which copies files and folders into a destination folder. Tests use either the
 * real system environment or RecordingEnv, whose before hook runs ahead of each named call and can
 * fail that call with an errno or change the source or destination first. The checks cover
 * contents, permission bits, that no hidden staging names stay behind, and the exact failure text.
 * That text nests the item path, the inner cause and, once earlier items have finished, a count
 * sentence. Most tests that loop over a Case table reset the destination each round, and
 * SCOPED_TRACE names the round.
 */
#include "transfer/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Fixture giving every test its own TempDir holding empty src and dest folders; tmp is built
// before SetUp runs, so SetUp can create folders inside it.
class CopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::make_folder(tmp / "src");
        testing::make_folder(tmp / "dest");
    }

    // Collapses the result into a string: empty on success, the error text otherwise. Tests can
    // then compare whole messages with EXPECT_EQ. The destination is always tmp/dest.
    std::string copy(Env& env, const std::vector<std::string>& paths) {
        auto done = copy_items(env, paths, tmp / "dest");
        return done ? "" : done.error().text;
    }
    // Same as above but on system_env, so calls reach the real filesystem and nothing is recorded
    // or injected.
    std::string copy(const std::vector<std::string>& paths) { return copy(system_env(), paths); }

    // Nothing hidden may stay behind in the destination.
    void expect_no_staging() {
        // Every name directly inside dest is checked against the staging prefix, and a failing
        // name is printed with the expectation.
        for (const auto& name : testing::names_in(tmp / "dest")) {
            EXPECT_FALSE(name.starts_with(".vantorelk-")) << name;
        }
    }

    TempDir tmp;
};

// Mode 04751 includes the setuid bit, so the copy must keep bits above the plain permissions. The
// source must still exist afterwards, and dest must hold exactly one name.
TEST_F(CopyTest, FileArrivesWithContentsAndPermissionBits) {
    testing::write_file(tmp / "src/run.sh", "#!/bin/sh\n", 04751);
    EXPECT_EQ(copy({tmp / "src/run.sh"}), "");
    EXPECT_EQ(testing::read_file(tmp / "dest/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(testing::mode_of(tmp / "dest/run.sh"), 04751u);
    EXPECT_EQ(testing::names_in(tmp / "dest"), (std::vector<std::string>{"run.sh"}));
    EXPECT_TRUE(testing::exists(tmp / "src/run.sh"));
}

// Both empty cases must still produce items: the folder keeps its 0750 mode and stays empty, and
// the zero-length file reads back as empty.
TEST_F(CopyTest, EmptyFolderAndEmptyFile) {
    testing::make_folder(tmp / "src/empty", 0750);
    testing::write_file(tmp / "src/nothing", "");
    EXPECT_EQ(copy({tmp / "src/empty", tmp / "src/nothing"}), "");
    EXPECT_TRUE(testing::names_in(tmp / "dest/empty").empty());
    EXPECT_EQ(testing::mode_of(tmp / "dest/empty"), 0750u);
    EXPECT_EQ(testing::read_file(tmp / "dest/nothing"), "");
    expect_no_staging();
}

// As root a read-only folder can always be filled, so this runs as "nobody".
TEST(CopyPermissions, TreeWithAReadOnlySubfolder) {
    // Not a fixture test, so it makes its own TempDir and opens it to every user, letting the
    // unprivileged body create files there.
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    // run_unprivileged yields an empty optional when privileges cannot be dropped; that case skips
    // the test rather than failing it.
    auto status = testing::run_unprivileged([&] {
        testing::make_folder(tmp / "tree", 0755);
        testing::write_file(tmp / "tree/a.txt", "a", 0640);
        testing::make_folder(tmp / "tree/ro", 0755);
        testing::write_file(tmp / "tree/ro/f.txt", "f", 0444);
        testing::make_folder(tmp / "tree/ro/deeper", 0700);
        ::chmod((tmp / "tree/ro").c_str(), 0555);
        // By now tree/ro is 0555 with children inside it. An unprivileged copy can only fill its
        // counterpart if that folder's final mode is applied after its contents are written.
        testing::make_folder(tmp / "dest", 0755);
        auto done = copy_items(system_env(), {tmp / "tree"}, tmp / "dest");
        // Each failed check returns its own code (1 to 4), so the EXPECT_EQ on the status shows
        // which step went wrong.
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().text.c_str());
            return 1;
        }
        if (testing::read_file(tmp / "dest/tree/ro/f.txt") != "f") {
            return 2;
        }
        // The read-only folder, its read-only file, the 0700 subfolder and a sibling file must all
        // end with their source modes.
        if (testing::mode_of(tmp / "dest/tree/ro") != 0555 ||
            testing::mode_of(tmp / "dest/tree/ro/f.txt") != 0444 ||
            testing::mode_of(tmp / "dest/tree/ro/deeper") != 0700 ||
            testing::mode_of(tmp / "dest/tree/a.txt") != 0640) {
            return 3;
        }
        // dest must hold only the copied tree, with no staging name left beside it.
        if (testing::names_in(tmp / "dest") != std::vector<std::string>{"tree"}) {
            return 4;
        }
        return 0;
    });
    if (!status) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(*status, 0);
}

// A relative symlink inside the folder fails the whole folder item. The message names the item,
// then the link, and dest must stay empty, so nothing partial of the folder is kept.
TEST_F(CopyTest, LinkInsideAFolderFailsTheItem) {
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/file", "x");
    ::symlink("file", (tmp / "src/box/link").c_str());
    EXPECT_EQ(copy({tmp / "src/box"}), "could not copy " + (tmp / "src/box").string() + ": " +
                                           (tmp / "src/box/link").string() +
                                           ": symbolic links are not supported");
    EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
}

// Before the first write call the hook appends to the source once; the appended flag stops later
// writes from appending again.
TEST_F(CopyTest, FileChangedDuringTheCopyIsRefused) {
    testing::write_file(tmp / "src/grows", std::string(100000, 'g'));
    RecordingEnv env;
    bool appended = false;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "write" && !appended) {
            appended = true;
            FILE* f = std::fopen((tmp / "src/grows").c_str(), "a");
            std::fputs("more", f);
            std::fclose(f);
        }
        return std::nullopt;
    };
    const std::string source = tmp / "src/grows";
    // The change is reported as the source having changed, and dest stays empty, so the half-made
    // copy is discarded.
    EXPECT_EQ(copy(env, {source}),
              "could not copy " + source + ": source changed while the transfer was running (" +
                  source + "): contents or metadata changed during the transfer");
    EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
}

// Just before the rename that would give the copy its final name, another file is written at that
// name. The rename must refuse the taken name rather than overwrite it.
TEST_F(CopyTest, TargetThatAppearsMeanwhileIsNeverReplaced) {
    testing::write_file(tmp / "src/item", "mine");
    RecordingEnv env;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "rename") {
            testing::write_file(tmp / "dest/item", "theirs");
        }
        return std::nullopt;
    };
    // The system error from the refused rename reaches the caller as is. The other file keeps its
    // contents, and no staging name remains.
    EXPECT_EQ(copy(env, {tmp / "src/item"}),
              "could not copy " + (tmp / "src/item").string() + ": File exists (os error 17)");
    EXPECT_EQ(testing::read_file(tmp / "dest/item"), "theirs");
    expect_no_staging();
}

// Opening a FIFO for reading blocks until a writer appears, so the refusal has to come before any
// such open.
TEST_F(CopyTest, NamedPipeIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((tmp / "src/pipe").c_str(), 0644), 0);
    const std::string source = tmp / "src/pipe";
    // Not "changed": it was a pipe when it was planned.
    EXPECT_EQ(copy({source}), "could not copy " + source + ": unsupported filesystem item");
    EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
    // Inside a folder the same item is refused by the walk.
    testing::make_folder(tmp / "src/box");
    ASSERT_EQ(::mkfifo((tmp / "src/box/pipe").c_str(), 0644), 0);
    EXPECT_EQ(copy({tmp / "src/box"}), "could not copy " + (tmp / "src/box").string() + ": " +
                                           (tmp / "src/box/pipe").string() +
                                           ": unsupported filesystem item");
    EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
}

// The third item fails on a symlink after the first two have finished. Those two stay in dest, and
// the message ends with the sentence counting 2 completed items.
TEST_F(CopyTest, FailureAfterTwoItemsCountsThem) {
    testing::write_file(tmp / "src/one", "1");
    testing::write_file(tmp / "src/two", "2");
    testing::make_folder(tmp / "src/three");
    ::symlink("/", (tmp / "src/three/root").c_str());
    EXPECT_EQ(copy({tmp / "src/one", tmp / "src/two", tmp / "src/three"}),
              "could not copy " + (tmp / "src/three").string() + ": " +
                  (tmp / "src/three/root").string() +
                  ": symbolic links are not supported. 2 item(s) completed before this failure "
                  "and were left in the destination");
    EXPECT_EQ(testing::names_in(tmp / "dest"), (std::vector<std::string>{"one", "two"}));
}

// Fails both publishing calls with EINVAL, so neither way of putting the copy under its final name
// works. The item ends with kCannotFinalizeText and nothing remains.
TEST_F(CopyTest, VolumeWithoutNoClobberRenameCannotFinalize) {
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/f", "f");
    RecordingEnv env;
    // Neither a rename that refuses a taken name, nor one over a claimed name.
    env.before = [](const RecordingEnv::Call& call) -> std::optional<Error> {
        if (call.op == "rename" || call.op == "replace") {
            return testing::errno_error(EINVAL);
        }
        return std::nullopt;
    };
    EXPECT_EQ(copy(env, {tmp / "src/box"}),
              "could not copy " + (tmp / "src/box").string() + ": " + kCannotFinalizeText);
    EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
}

// The destination is replaced by a link to another folder after the first item: the run
// stops before anything reaches the link's target, and the first copy stays where it went.
TEST_F(CopyTest, ADestinationSwappedForALinkMidCopyLeavesTheLinksTargetUntouched) {
    // Three one-file items, so one can finish before the swap and one can be stopped by it.
    for (const char* name : {"one", "two", "three"}) {
        testing::write_file(tmp / ("src/" + std::string(name)), name);
    }
    testing::make_folder(tmp / "elsewhere");
    RecordingEnv env;
    bool swapped = false;
    int opens = 0;  // the first is planning's; the second starts the item's copy
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // On the second open of src/two, the real dest is moved to dest.old and a symlink to
        // elsewhere is put in its place.
        if (call.op == "open" && call.path == tmp / "src/two" && ++opens == 2) {
            swapped = true;
            ::rename((tmp / "dest").c_str(), (tmp / "dest.old").c_str());
            ::symlink((tmp / "elsewhere").c_str(), (tmp / "dest").c_str());
        }
        return std::nullopt;
    };
    // The run stops at src/two and reports that dest is no longer the planned folder, with 1
    // completed item counted.
    EXPECT_EQ(copy(env, {tmp / "src/one", tmp / "src/two", tmp / "src/three"}),
              "could not copy " + (tmp / "src/two").string() +
                  ": destination changed while the transfer was running (" +
                  (tmp / "dest").string() +
                  "): it is no longer the folder that was planned. 1 item(s) completed before "
                  "this failure and were left in the destination");
    // swapped proves the hook actually fired, so the checks after it are meaningful.
    EXPECT_TRUE(swapped);
    // Nothing may reach the link's target, and the first item must be found where dest originally
    // was.
    EXPECT_TRUE(testing::names_in(tmp / "elsewhere").empty());
    EXPECT_EQ(testing::names_in(tmp / "dest.old"), std::vector<std::string>{"one"});
}

// As the command runs it, with the journal folder in the data folder: the only flushes are
// those of the run's record and of the journal folder that holds it, once for the whole run.
TEST_F(CopyTest, NothingIsFlushedOnTheCopyPath) {
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/f", "f");
    testing::write_file(tmp / "src/g", "g");
    testing::write_file(tmp / "src/h", "h");
    testing::make_folder(tmp / "data");
    // Passing the journal path turns on the run record, the only source of flushes this test
    // allows.
    const std::string journal = tmp / "data/copy-journal";
    RecordingEnv env;
    ASSERT_TRUE(
        copy_items(env, {tmp / "src/box", tmp / "src/g", tmp / "src/h"}, tmp / "dest", journal));
    int flushes = 0;
    // Every fsync in the recording must target the journal folder itself or a path inside it.
    for (const auto& call : env.calls) {
        if (call.op == "fsync") {
            ++flushes;
            EXPECT_TRUE(call.path == journal || call.path.starts_with(journal + "/"))
                << call.text();
        }
    }
    EXPECT_EQ(flushes, 2) << "the record and its folder, once for the three items";
    // After a successful run the journal folder is left empty.
    EXPECT_TRUE(testing::names_in(journal).empty());
}

// The record is a help for the clean-up after a kill, never a condition of the copy.
TEST_F(CopyTest, ACopyThatCannotBeRecordedStillRuns) {
    // Each case makes the journal fail in a different way, and the copy must still succeed.
    struct Case {
        const char* what;
        std::function<void(const std::string& data)> prepare;
        std::string failing_op;  // a call on a record that fails with ENOSPC, if any
    };
    // The first two cases place a plain file where a folder is needed. The other four make one
    // named call on a path inside the journal fail with ENOSPC.
    const std::vector<Case> cases = {
        {"a file where the data folder belongs",
         [](const std::string& data) { testing::write_file(data, ""); }, ""},
        {"a file where the journal folder belongs",
         [](const std::string& data) {
             testing::make_folder(data);
             testing::write_file(data + "/copy-journal", "");
         },
         ""},
        {"record not created", [](const std::string& data) { testing::make_folder(data); },
         "create"},
        {"record not written", [](const std::string& data) { testing::make_folder(data); },
         "write"},
        {"record not flushed", [](const std::string& data) { testing::make_folder(data); },
         "fsync"},
        {"record not renamed", [](const std::string& data) { testing::make_folder(data); },
         "rename"},
    };
    testing::write_file(tmp / "src/keep.txt", "keep");
    testing::make_folder(tmp / "src/box");
    testing::write_file(tmp / "src/box/f", "f");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The round counter gives every case its own data and dest folders, so an earlier case's
        // leftovers cannot affect a later one.
        const std::string data = tmp / ("data-" + std::to_string(round));
        const std::string dest = tmp / ("dest-" + std::to_string(round++));
        testing::make_folder(dest);
        c.prepare(data);
        const std::string journal = data + "/copy-journal";
        RecordingEnv env;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // Only calls under journal plus a slash are failed, so calls that copy the items
            // themselves are never touched.
            if (call.op == c.failing_op && call.path.starts_with(journal + "/")) {
                return testing::errno_error(ENOSPC);
            }
            return std::nullopt;
        };
        // Mixes a file and a folder item, so the rest of the run after the failed record covers
        // both kinds.
        auto done = copy_items(env, {tmp / "src/keep.txt", tmp / "src/box"}, dest, journal);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(testing::read_file(dest + "/keep.txt"), "keep");
        EXPECT_EQ(testing::read_file(dest + "/box/f"), "f");
        EXPECT_EQ(testing::names_in(dest), (std::vector<std::string>{"box", "keep.txt"}));
        // Said once, and the rest of the run is not tried again.
        ASSERT_EQ(env.reports.size(), 1u);
        // The single report must begin with the fixed sentence naming the journal, followed by the
        // cause.
        EXPECT_TRUE(env.reports[0].starts_with(
            "Vantorelk copies without a recovery record because the copy journal in " + journal +
            " could not be written: "))
            << env.reports[0];
        // Where the journal folder exists and a record call was failed, no partial record may be
        // left inside it.
        if (testing::exists(journal) && !c.failing_op.empty()) {
            EXPECT_TRUE(testing::names_in(journal).empty());
        }
    }
}

// Returns a repeatable byte string. Each byte is the state after one step of a fixed-seed
// recurrence, shifted right by 16 and truncated to char, so every run and every call with the same
// size gives the same data.
std::string random_bytes(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 99;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Large files are copied inside the system and the copy is read back for its digest.
TEST_F(CopyTest, LargeFileIsCopiedInsideTheSystemAndReadBack) {
    // The size is 12345 bytes above kSystemCopyMinimum, so the file is large enough to take the
    // in-system copy path.
    const std::string data = random_bytes(kSystemCopyMinimum + 12345);
    testing::write_file(tmp / "src/big.bin", data, 0640);
    RecordingEnv env;
    EXPECT_EQ(copy(env, {tmp / "src/big.bin"}), "");
    EXPECT_TRUE(testing::read_file(tmp / "dest/big.bin") == data);
    EXPECT_EQ(testing::mode_of(tmp / "dest/big.bin"), 0640u);
    expect_no_staging();
    // Only mutating calls are listed. There must be a copy_range, and no write, so the data is
    // never pushed through user-space writes.
    auto texts = env.call_texts(/*mutating_only=*/true);
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.starts_with("copy_range "); }),
              texts.end());
    EXPECT_EQ(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.starts_with("write "); }),
              texts.end());
}

TEST_F(CopyTest, LargeFileCopyFailuresAndTheFallback) {
    // One byte over the minimum, the smallest size that is still copied inside the system.
    const std::string data = random_bytes(kSystemCopyMinimum + 1);
    const std::string source = tmp / "src/big.bin";
    struct Case {
        const char* name;
        const char* op;        // the call that fails or changes the source, the first time
        int code;              // 0: append to the source instead of failing
        std::string expected;  // the message after "could not copy <source>: "; "" copies
    };
    // EXDEV and ENOSYS from copy_range fall back and still copy the file. ENOSPC fails with the
    // disk-full text. EIO on reading the copy back fails that read-back. Code 0 appends to the
    // source during the system copy.
    const Case cases[] = {
        {"another volume", "copy_range", EXDEV, ""},
        {"no system copy", "copy_range", ENOSYS, ""},
        {"disk full", "copy_range", ENOSPC,
         "could not write the copy: the disk is full (" + os_error_text(ENOSPC) + ")"},
        {"read back fails", "pread", EIO, "could not copy its contents: " + os_error_text(EIO)},
        {"source grows", "copy_range", 0,
         "source changed while the transfer was running (" + source +
             "): contents or metadata changed during the transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty dest and a freshly written source, undoing the previous
        // case's append.
        testing::remove_all(tmp / "dest");
        testing::make_folder(tmp / "dest");
        testing::write_file(source, data);
        RecordingEnv env;
        bool acted = false;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // A read of the copy, not of the source, whose fresh fingerprint is taken meanwhile.
            const bool of_the_copy = call.path.starts_with((tmp / "dest").string());
            // The hook acts only on the first call of the case's op; for pread it also ignores
            // reads of the source.
            if (call.op != c.op || acted || (call.op == "pread" && !of_the_copy)) {
                return std::nullopt;
            }
            acted = true;
            if (c.code != 0) {
                return testing::errno_error(c.code);
            }
            FILE* f = std::fopen(source.c_str(), "a");
            std::fputs("more", f);
            std::fclose(f);
            return std::nullopt;
        };
        std::string message = copy(env, {source});
        // acted proves the case's call was really made, so a success cannot come from skipping
        // that path.
        EXPECT_TRUE(acted);
        if (c.expected.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(testing::read_file(tmp / "dest/big.bin") == data);
        } else {
            EXPECT_EQ(message, "could not copy " + source + ": " + c.expected);
            // On any failure dest must be empty again, including after the fallback path was
            // begun.
            EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
        }
    }
}

// Compares two large files block by block.
bool same_contents(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    std::vector<char> one(1 << 20), two(1 << 20);
    while (first && second) {
        first.read(one.data(), one.size());
        second.read(two.data(), two.size());
        if (first.gcount() != second.gcount() ||
            !std::equal(one.begin(), one.begin() + first.gcount(), two.begin())) {
            return false;
        }
    }
    // The loop stops once either stream fails. The result is true only if both ran out together,
    // so a file with extra bytes is caught on the next round, where the read counts differ.
    return !first && !second;
}

// A sparse file is copied as data regions and holes: the copy reads the same and takes no
// more room on the disk than its source, and the holes of both are hashed without being
// read. A byte written into a hole while the copy runs is noticed like any other change.
TEST_F(CopyTest, SparseFilesKeepTheirHoles) {
    // Every source is 64 MiB long, with data only in the listed regions.
    constexpr uint64_t kMiB = 1 << 20;
    constexpr uint64_t kLength = 64 * kMiB;
    struct Region {
        uint64_t at;
        uint64_t length;
    };
    struct Case {
        const char* name;
        std::vector<Region> data;
        bool write_into_a_hole = false;  // at the first system copy
    };
    // The cases cover data at the ends, holes at the ends, no data at all, unaligned regions and a
    // one-byte region, plus a write into a hole while the copy runs.
    const Case cases[] = {
        {"data at both ends", {{0, 4096}, {kLength - 4096, 4096}}},
        {"a hole first and last", {{32 * kMiB, 4096}}},
        {"only a hole", {}},
        {"several regions", {{5 * kMiB + 17, kMiB + 17}, {20 * kMiB, 3 * kMiB}, {40 * kMiB, 1}}},
        {"a byte written into a hole meanwhile", {{0, 4096}}, true},
    };
    const std::string source = tmp / "src/disk.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::remove_all(tmp / "dest");
        testing::make_folder(tmp / "dest");
        (void)::unlink(source.c_str());
        int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        for (const Region& region : c.data) {
            const std::string bytes = random_bytes(region.length);
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(region.at)),
                      static_cast<ssize_t>(bytes.size()));
        }
        // Extending to kLength after the writes leaves every unwritten range as a hole.
        ASSERT_EQ(::ftruncate(fd, kLength), 0);
        ::close(fd);
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        // st_blocks counts 512-byte units. At least 32 MiB allocated means the file system filled
        // the holes, so the space checks cannot hold and the test is skipped.
        if (static_cast<uint64_t>(before.st_blocks) * 512 >= kLength / 2) {
            GTEST_SKIP() << "this file system keeps no holes";
        }

        RecordingEnv env;
        env.record_reads = true;
        bool wrote = false;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // At the first copy_range, one byte is written at 50 MiB, which lies in a hole for
            // that case's single region at offset 0.
            if (c.write_into_a_hole && !wrote && call.op == "copy_range") {
                wrote = true;
                int out = ::open(source.c_str(), O_WRONLY);
                EXPECT_EQ(::pwrite(out, "x", 1, 50 * kMiB), 1);
                ::close(out);
            }
            return std::nullopt;
        };
        std::string message = copy(env, {source});
        expect_no_staging();
        if (c.write_into_a_hole) {
            EXPECT_EQ(message, "could not copy " + source +
                                   ": source changed while the transfer was running (" + source +
                                   "): contents or metadata changed during the transfer");
            EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
            continue;
        }
        ASSERT_EQ(message, "");
        const std::string target = tmp / "dest/disk.img";
        // The copy must read the same as the source and be the same length.
        EXPECT_TRUE(same_contents(target, source));
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        // The copy may use at most 64 KiB (128 blocks of 512 bytes) more than the source, so its
        // holes must mostly stay holes.
        EXPECT_LE(after.st_blocks, before.st_blocks + 64 * 1024 / 512);
        // Reads of the copy and of the source again: the data's pieces, never the holes.
        uint64_t data_length = 0;
        for (const Region& region : c.data) {
            data_length += region.length;
        }
        auto reads = std::count_if(env.calls.begin(), env.calls.end(),
                                   [](const auto& call) { return call.op == "pread"; });
        // Two passes (reading the copy back and reading the source again), each allowed one read
        // per whole MiB of data, two per region and two more. Example: "several regions" has 4 MiB
        // plus 18 bytes over 3 regions, so at most 2 × (4 + 6 + 2) = 24 reads. Reading the holes
        // would go far past that.
        EXPECT_LE(static_cast<uint64_t>(reads), 2 * (data_length / kMiB + 2 * c.data.size() + 2))
            << reads << " reads";
    }
}

// A mode change that a signal interrupts is made again; the copy is whole.
TEST_F(CopyTest, ModeChangeInterruptedOnceIsRepeated) {
    testing::make_folder(tmp / "src/box", 0750);
    testing::write_file(tmp / "src/box/f", "f", 0640);
    testing::write_file(tmp / "src/one", "one", 0604);
    // Runs once failing fchmod and once failing chmod, since the folder and the files may have
    // their modes set by different calls.
    for (const char* op : {"fchmod", "chmod"}) {
        SCOPED_TRACE(op);
        testing::remove_all(tmp / "dest");
        testing::make_folder(tmp / "dest");
        RecordingEnv env;
        int interrupted = 0;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // Only the first call of this op gets EINTR; the post-increment lets every later call
            // through.
            if (call.op == op && interrupted++ == 0) {
                return testing::errno_error(EINTR);
            }
            return std::nullopt;
        };
        EXPECT_EQ(copy(env, {tmp / "src/box", tmp / "src/one"}), "");
        // A count above one shows the interrupted call was made again rather than the whole copy
        // being abandoned.
        EXPECT_GT(interrupted, 1);
        EXPECT_EQ(testing::mode_of(tmp / "dest/box"), 0750u);
        EXPECT_EQ(testing::mode_of(tmp / "dest/box/f"), 0640u);
        EXPECT_EQ(testing::mode_of(tmp / "dest/one"), 0604u);
        EXPECT_EQ(testing::read_file(tmp / "dest/box/f"), "f");
        expect_no_staging();
    }
}

// Large files inside a folder take the same path as a large file on its own: copied inside
// the system, read back for their digests, and checked against the source afterwards.
TEST_F(CopyTest, LargeFilesInsideAFolderAreCopiedInsideTheSystem) {
    const std::string box = tmp / "src/box";
    // Both files are over the minimum, and bigger.bin sits one level down in sub, so the nested
    // path is covered.
    const std::string big = random_bytes(kSystemCopyMinimum + 777);
    const std::string bigger = random_bytes(3 * kSystemCopyMinimum + 5);
    struct Case {
        const char* name;
        const char* op;  // the first call of this kind fails, or changes a source file
        int code;        // 0: append to box/big.bin, copied already, instead of failing
        std::string expected;
    };
    // "copied" injects nothing. The second case appends to big.bin when copy_range reaches
    // bigger.bin, and the failure is reported against the whole box. The third fails the first
    // pread with EIO, which is reported against box/big.bin.
    const Case cases[] = {
        {"copied", nullptr, 0, ""},
        {"a file copied already grows", "copy_range", 0,
         "source changed while the transfer was running (" + box +
             "): contents or metadata changed during the transfer"},
        {"read back fails", "pread", EIO,
         "could not copy the contents of " + box + "/big.bin: " + os_error_text(EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::remove_all(tmp / "dest");
        testing::remove_all(box);
        testing::make_folder(tmp / "dest");
        testing::make_folder(box);
        testing::make_folder(box + "/sub");
        testing::write_file(box + "/big.bin", big, 0600);
        testing::write_file(box + "/small.txt", "small");
        testing::write_file(box + "/sub/bigger.bin", bigger, 0640);
        RecordingEnv env;
        bool acted = false;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // With no op the hook never acts, so the first case runs unchanged.
            if (c.op == nullptr || call.op != c.op || acted) {
                return std::nullopt;
            }
            if (c.code != 0) {
                acted = true;
                return testing::errno_error(c.code);
            }
            // A failing case acts on its first matching call, but the append waits for the
            // copy_range on bigger.bin, the call the case's comment says comes after big.bin was
            // copied.
            if (!call.path.ends_with("bigger.bin")) {
                return std::nullopt;
            }
            acted = true;
            FILE* f = std::fopen((box + "/big.bin").c_str(), "a");
            std::fputs("more", f);
            std::fclose(f);
            return std::nullopt;
        };
        std::string message = copy(env, {box});
        // acted must match whether the case named an op, so a failure cannot come from the hook
        // misfiring.
        EXPECT_EQ(acted, c.op != nullptr);
        EXPECT_EQ(message, c.expected.empty() ? "" : "could not copy " + box + ": " + c.expected);
        expect_no_staging();
        if (!c.expected.empty()) {
            EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
            continue;
        }
        EXPECT_TRUE(testing::read_file(tmp / "dest/box/big.bin") == big);
        EXPECT_TRUE(testing::read_file(tmp / "dest/box/sub/bigger.bin") == bigger);
        EXPECT_EQ(testing::read_file(tmp / "dest/box/small.txt"), "small");
        EXPECT_EQ(testing::mode_of(tmp / "dest/box/big.bin"), 0600u);
        EXPECT_EQ(testing::mode_of(tmp / "dest/box/sub/bigger.bin"), 0640u);
        std::vector<std::string> system_copies, writes;
        // Collects the file names that saw copy_range calls and write calls.
        for (const auto& call : env.calls) {
            if (call.op == "copy_range") {
                system_copies.push_back(call.path.substr(call.path.rfind('/') + 1));
            } else if (call.op == "write") {
                writes.push_back(call.path.substr(call.path.rfind('/') + 1));
            }
        }
        // A file may get several consecutive copy_range calls; unique collapses them, so the list
        // shows each file once, in order.
        system_copies.erase(std::unique(system_copies.begin(), system_copies.end()),
                            system_copies.end());
        // Both large files go through the system copy, big.bin before bigger.bin. small.txt is
        // written exactly once, and big.bin is never written through user space.
        EXPECT_EQ(system_copies, (std::vector<std::string>{"big.bin", "bigger.bin"}));
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "small.txt"), 1);
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "big.bin"), 0);
    }
}

// With a count of 0 the message is only the item and the cause. With 3 it gains the sentence
// saying those items were left in the destination.
TEST(TransferFailureMessage, CountSentenceOnlyAfterCompletedItems) {
    Error error = Error(ErrorKind::other, "boom");
    EXPECT_EQ(transfer_failure_message("copy", "/a/\xFF", 0, error),
              "could not copy /a/\xEF\xBF\xBD: boom");
    EXPECT_EQ(transfer_failure_message("move", "/a", 3, error),
              "could not move /a: boom. 3 item(s) completed before this failure and were left in "
              "the destination");
}

}  // namespace
}  // namespace vt::transfer

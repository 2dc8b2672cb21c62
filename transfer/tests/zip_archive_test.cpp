/*
 * Tests for the zip archive builder, its naming rules, its sweep of abandoned temporary archives
 * and its response to an application exit. Each ZipArchiveTest gets a fresh temporary folder, a
 * capture-folder callback that creates the folder on demand, and a fixed clock, so every archive
 * lands at a predictable path under zip-1700000000123. read_archive reads an archive back through
 * minizip into Entry records, which the tests compare with what they wrote. A RecordingEnv placed
 * in options_.env watches each system call, can fail any of them, and can act at a chosen moment.
 * The last group runs Info-ZIP's unzip, zipinfo and zip, and python3, as independent readers, and
 * skips whatever is not installed.
 */
#include "transfer/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "transfer/engine.h"
#include "transfer/paths.h"
#include "transfer/tests/test_support.h"
#include "transfer/zip_writer.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

// Compared against each entry's dos_date: the builder is expected to give every entry this fixed
// time, never the file's own modification time.
constexpr uLong kEpochDosDate = 0x00210000;  // 1980-01-01 00:00:00

// One entry as minizip reports it: header fields copied from unz_file_info64, plus the entry's
// data after decompression.
struct Entry {
    std::string name;
    uLong method = 0;
    uLong dos_date = 0;
    uLong mode = 0;  // external attributes >> 16
    // The high byte of minizip's version field; the tests expect 3 for every entry.
    uLong made_by_system = 0;
    uLong flag = 0;
    std::string data;
    uLong internal = 0;  // internal attributes: bit 0 marks text
    // The compressed size. The block-compression test uses it to show that a repeated pattern is
    // stored only once.
    uint64_t compressed = 0;
};

// The archive as minizip's reader sees it, entries in central-directory order.
std::optional<std::vector<Entry>> read_archive(const std::string& path) {
    // A null handle covers both an unreadable file and, by the comment below, a valid archive with
    // no entries, so the second case is checked by hand.
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        // minizip's reader refuses an archive without entries: only its end record.
        std::string bytes = testing::read_file(path);
        // An archive with no entries and no comment is exactly its 22-byte end record, starting
        // with that record's signature; any other unopenable file counts as unreadable.
        if (bytes.size() == 22 && bytes.starts_with("PK\x05\x06")) {
            return std::vector<Entry>{};
        }
        return std::nullopt;
    }
    std::vector<Entry> entries;
    // The loop stops at the first result other than UNZ_OK, which includes reaching the end of the
    // central directory.
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[4096];
        // The entry has to be opened before its data can be read. Either failure closes the whole
        // archive and reports it as unreadable.
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            unzClose(zip);
            return std::nullopt;
        }
        // Aggregate initialisation follows the declaration order of Entry, so these values must
        // stay in step with the struct's fields. The data starts empty and is filled below.
        Entry entry{name,
                    info.compression_method,
                    info.dosDate,
                    info.external_fa >> 16,
                    info.version >> 8,
                    info.flag,
                    {},
                    info.internal_fa,
                    info.compressed_size};
        char buffer[65536];
        int got = 0;
        // unzReadCurrentFile returns the number of bytes read, 0 at the end of the entry, or a
        // negative error. The loop keeps the last result in got so the check after it can see an
        // error.
        while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
            entry.data.append(buffer, got);
        }
        // A CRC mismatch shows up when the entry is closed.
        if (got < 0 || unzCloseCurrentFile(zip) != UNZ_OK) {
            unzClose(zip);
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
    }
    unzClose(zip);
    return entries;
}

// Keeps central-directory order, so comparing the result with an expected list also checks the
// entry order.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

// Fixture whose options place every archive under capture_ with a fixed time. Tests change
// options_ (env, limits, unfinished) before calling build_zip_archive.
class ZipArchiveTest : public ::testing::Test {
  public:
    void SetUp() override {
        testing::make_folder(dir_ / "items");
        // Counts its calls so a test can prove the builder never asked for the folder. mkdir's
        // result is ignored, so a folder that already exists is simply returned again.
        options_.capture_folder = [this]() -> vt::Result<std::string> {
            ++capture_calls_;
            ::mkdir(capture_.c_str(), 0700);
            return capture_;
        };
        // A fixed clock makes the work folder zip-1700000000123 in every test, unless a folder of
        // that name already exists.
        options_.now_ms = [] { return uint64_t{1700000000123}; };
    }
    // Full path of a test input under the items folder.
    std::string item(const std::string& name) const { return dir_ / ("items/" + name); }

    // Builds the archive and reads it back.
    std::vector<Entry> zip_ok(const std::vector<std::string>& paths,
                              std::string* archive = nullptr) {
        // On failure the error text is recorded and an empty list is returned, so the caller's own
        // size assertions fail instead of reading a missing value.
        auto built = build_zip_archive(paths, options_);
        EXPECT_TRUE(built.has_value()) << built.error().text;
        if (!built) {
            return {};
        }
        if (archive) {
            *archive = *built;
        }
        // A build that succeeds but cannot be read back counts as a failure too.
        auto entries = read_archive(*built);
        EXPECT_TRUE(entries.has_value()) << "unreadable archive " << *built;
        return entries.value_or(std::vector<Entry>{});
    }

    TempDir dir_;
    // Initialised from dir_, which works only because dir_ is declared first: members are
    // initialised in declaration order.
    std::string capture_ = dir_ / "capture";
    ZipJobOptions options_;
    int capture_calls_ = 0;
};

TEST_F(ZipArchiveTest, OneFileIsNamedByItsStemAndCarriesFixedMetadata) {
    // 5003 bytes with mode 0600, so the checks below show that neither the size nor the file's own
    // mode affects the entry's metadata.
    testing::write_file(item("report.final.pdf"), std::string(5000, 'r') + "end", 0600);
    std::string archive;
    auto entries = zip_ok({item("report.final.pdf")}, &archive);
    EXPECT_EQ(archive, capture_ + "/zip-1700000000123/report.final.zip");
    ASSERT_EQ(entries.size(), 1u);
    const Entry& entry = entries[0];
    EXPECT_EQ(entry.name, "report.final.pdf");
    EXPECT_EQ(entry.data, std::string(5000, 'r') + "end");
    EXPECT_EQ(entry.method, 8u);  // Deflate
    EXPECT_EQ(entry.dos_date, kEpochDosDate);
    EXPECT_EQ(entry.mode, 0100644u);  // not the file's own 0600
    // Only this system value is expected in the made-by field.
    EXPECT_EQ(entry.made_by_system, 3u);
    EXPECT_TRUE(entry.flag & 0x800);  // UTF-8 names
}

// A folder's own entry precedes its children, and a subfolder's contents follow its entry
// immediately.
TEST_F(ZipArchiveTest, FoldersComeBeforeTheirContentsInListingOrder) {
    testing::make_folder(item("Photos"));
    testing::write_file(item("Photos/a.jpg"), "aaa");
    testing::make_folder(item("Photos/sub"));
    testing::write_file(item("Photos/sub/b.jpg"), "bbb");
    // An empty hidden file is included like any other name.
    testing::write_file(item("Photos/.hidden"), "");
    std::string archive;
    auto entries = zip_ok({item("Photos")}, &archive);
    EXPECT_EQ(file_name_of(archive), "Photos.zip");

    // Expected: the system's own listing order, depth first.
    std::vector<std::string> expected = {"Photos/"};
    // Expected order is built from the system's listing, with "sub" expanded in place into its own
    // entry and its file, so the test passes whatever order the file system lists names in.
    auto listing = system_env().list_folder(item("Photos"));
    ASSERT_TRUE(listing.has_value());
    for (const auto& child : *listing) {
        if (child == "sub") {
            expected.insert(expected.end(), {"Photos/sub/", "Photos/sub/b.jpg"});
        } else {
            expected.push_back("Photos/" + child);
        }
    }
    EXPECT_EQ(names_of(entries), expected);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.dos_date, kEpochDosDate);
        // Folder entries end in a slash, are stored without compression, carry mode 040755 and
        // hold no data. File entries are deflated and carry 0100644.
        if (entry.name.ends_with("/")) {
            EXPECT_EQ(entry.method, 0u);
            EXPECT_EQ(entry.mode, 040755u);
            EXPECT_EQ(entry.data, "");
        } else {
            EXPECT_EQ(entry.method, 8u);
            EXPECT_EQ(entry.mode, 0100644u);
        }
    }
}

// The same seed always gives the same bytes, so a test can rebuild expected data later, as the
// many-small-files test does from a file's number. The data barely compresses.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the recurrence is well defined. Each byte is
        // taken from bits 16 to 23.
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Compressible, printable text of exactly size bytes. The builder is expected to mark entries made
// of it as text.
std::string text_of(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        // Numbers that vary from line to line, so the text is not one line repeated.
        text += "line " + std::to_string(line * 7919 % 10007) + " of the shelf notes\n";
    }
    // Cuts the last line short, so the size is exact even if that leaves the text without a final
    // newline.
    text.resize(size);
    return text;
}

// One compressor and one output buffer serve every entry: each entry must still come out
// whole, with its own data, and with the text mark only where the data is text. The sizes
// cross the compressor's block and the output buffer, so headers are filled in both while
// still buffered and after they were written out.
TEST_F(ZipArchiveTest, EntriesOfEverySizeShareOneCompressorAndBuffer) {
    struct Case {
        const char* name;
        std::string data;
        bool text;
    };
    // Sizes range from 0 bytes to a little over 3 MiB, with the small text file placed after the
    // large noise file. The empty file counts as not text.
    const Case cases[] = {
        {"empty", "", false},
        {"tiny.txt", "hello\n", true},
        {"notes.txt", text_of(300 * 1024), true},
        {"noise.bin", random_bytes(3 * 1024 * 1024 + 17, 1), false},
        {"after-noise.txt", text_of(5000), true},
        {"block.bin", random_bytes(256 * 1024, 2), false},
        {"log.txt", text_of(2 * 1024 * 1024 + 3), true},
    };
    testing::make_folder(item("mix"));
    for (const Case& c : cases) {
        testing::write_file(item("mix/") + c.name, c.data);
    }
    auto entries = zip_ok({item("mix")});
    // One more entry than there are files, for the mix/ folder itself.
    ASSERT_EQ(entries.size(), std::size(cases) + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries are found by name, because their order follows the system listing.
        auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return entry.name == std::string("mix/") + c.name;
        });
        ASSERT_NE(found, entries.end());
        // Compares with == rather than EXPECT_EQ, so a mismatch prints only the size read back,
        // not megabytes of data.
        EXPECT_TRUE(found->data == c.data) << found->data.size() << " bytes read back";
        EXPECT_EQ(found->method, 8u);
        // Bit 0 of the internal attributes must match the text column for every case, including
        // the binary file that comes right before a text file.
        EXPECT_EQ(found->internal & 1u, c.text ? 1u : 0u);
    }
}

// Output reaches the file in large writes; a write that fails after many entries were
// buffered still ends the job, naming the archive and the entry it had reached, and nothing
// is written after it.
TEST_F(ZipArchiveTest, ALateWriteFailureNamesTheArchive) {
    testing::make_folder(item("many"));
    // 40 files of 64 KiB of random data, about 2.5 MiB that barely compresses, so the output has
    // to reach the file in more than one write.
    for (int i = 0; i < 40; ++i) {
        testing::write_file(item("many/f" + std::to_string(i)), random_bytes(64 * 1024, i));
    }
    RecordingEnv env;
    int writes = 0;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // Only the second write fails: the first succeeds, so the failure happens after output has
        // already reached the file.
        if (call.op == "write" && ++writes == 2) {
            return testing::errno_error(ENOSPC);
        }
        return std::nullopt;
    };
    options_.env = &env;
    auto built = build_zip_archive({item("many")}, options_);
    ASSERT_FALSE(built.has_value());
    const std::string& text = built.error().text;
    // Only the prefix of the entry name is fixed, because which file the job had reached depends
    // on how much was buffered before the failing write.
    EXPECT_TRUE(text.starts_with("could not write " + capture_ +
                                 "/zip-1700000000123/many.zip while adding " + item("many/f")))
        << text;
    EXPECT_TRUE(text.ends_with(": the disk is full (" + os_error_text(ENOSPC) + ")")) << text;
    EXPECT_EQ(writes, 2);  // nothing more is written after the failure
}

// Small files are compressed ahead on other threads; the archive still takes them in
// listing order, and a failure in the middle ends it there: every entry listed before the
// failing one is in the archive, none listed after it.
TEST_F(ZipArchiveTest, AFailureAmongManySmallFilesEndsTheArchiveThere) {
    testing::make_folder(item("many"));
    // File i holds 100 + 37·i bytes of text: f0 has 100 bytes and f149 has 5613. The contents can
    // be rebuilt from the number in the name.
    for (int i = 0; i < 150; ++i) {
        testing::write_file(item("many/f" + std::to_string(i)),
                            text_of(static_cast<std::size_t>(100 + i * 37)));
    }
    // Opening this link fails with ENOENT, which ends the job at that point in the listing.
    ASSERT_EQ(::symlink("/nonexistent/vt", item("many/dangling").c_str()), 0);
    // The failed job removes its archive: a link taken just before keeps it to be read.
    const std::string kept = dir_ / "kept.zip";
    RecordingEnv env;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // The temporary archive's name ends in ".partial". A hard link made just before its unlink
        // keeps the data reachable under kept.zip.
        if (call.op == "unlink" && call.path.ends_with(".partial")) {
            EXPECT_EQ(::link(call.path.c_str(), kept.c_str()), 0);
        }
        return std::nullopt;
    };
    options_.env = &env;
    auto built = build_zip_archive({item("many")}, options_);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, "could not add " + item("many/dangling") +
                                      " to the archive: " + os_error_text(ENOENT));
    // The failed job left nothing in the capture folder, not even its work folder.
    EXPECT_TRUE(testing::names_in(capture_).empty());

    auto listing = system_env().list_folder(item("many"));
    ASSERT_TRUE(listing.has_value());
    // Everything listed before this name must be in the kept archive, and nothing listed after it.
    auto failing = std::find(listing->begin(), listing->end(), "dangling");
    ASSERT_NE(failing, listing->end());
    auto entries = read_archive(kept);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> expected{"many/"};
    for (auto name = listing->begin(); name != failing; ++name) {
        expected.push_back("many/" + *name);
    }
    expected.push_back("many/dangling");  // begun before its opening failed, left empty
    EXPECT_EQ(names_of(*entries), expected);
    for (const auto& entry : *entries) {
        if (entry.name.starts_with("many/f")) {
            // Cuts off the "many/f" prefix, six characters, to recover the number that produced
            // each file's contents.
            int number = std::stoi(entry.name.substr(6));
            EXPECT_TRUE(entry.data == text_of(static_cast<std::size_t>(100 + number * 37)))
                << entry.name;
        }
    }
}

TEST_F(ZipArchiveTest, ArchiveNames) {
    struct Case {
        std::vector<std::string> paths;
        std::string name;
    };
    // Worked cases. Only the last extension goes (a.tar.gz gives a.tar). A name that starts with a
    // dot keeps it (.profile). A trailing dot or slash is dropped. A byte that is not valid UTF-8
    // is replaced in the archive name. The root, "..", and any list of two or more paths all give
    // Archive.zip.
    const Case cases[] = {
        {{"/x/report.final.pdf"}, "report.final.zip"},
        {{"/x/.profile"}, ".profile.zip"},
        {{"/x/notes."}, "notes.zip"},
        {{"/x/README"}, "README.zip"},
        {{"/x/Photos/"}, "Photos.zip"},
        {{"/x/a.tar.gz"}, "a.tar.zip"},
        {{"/x/caf\xFF.txt"}, "caf\xEF\xBF\xBD.zip"},
        {{"/"}, "Archive.zip"},
        {{"/x/.."}, "Archive.zip"},
        {{"/x/a.txt", "/y/b.txt"}, "Archive.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.front());
        EXPECT_EQ(archive_name_for(c.paths), c.name);
    }
    // The root has no name to use and falls back to "item". A trailing slash is ignored when the
    // last component is taken.
    EXPECT_EQ(entry_name_for("/"), "item");
    EXPECT_EQ(entry_name_for("/x/dir/"), "dir");
}

// A name too long for the file system once ".zip" is added is cut before a whole character.
TEST_F(ZipArchiveTest, ArchiveNamesFitTheNameLimit) {
    std::string accents;
    // 130 two-byte sequences make a 260-byte stem.
    for (int i = 0; i < 130; ++i) {
        accents += "\xC3\xA9";
    }
    const std::string long_stem(300, 'n');
    struct Case {
        std::string path;
        size_t limit;
        std::string name;
    };
    // With a limit of 255, ".zip" leaves 251 bytes for the stem. 251 a's fit exactly. 300 n's are
    // cut to 251. The 260-byte stem cut at 251 would split a pair, so it stops at 250. A limit of
    // 14 leaves 10 n's.
    const Case cases[] = {
        {"/x/" + std::string(251, 'a') + ".txt", 255, std::string(251, 'a') + ".zip"},
        {"/x/" + long_stem, 255, std::string(251, 'n') + ".zip"},
        {"/x/" + accents, 255, accents.substr(0, 250) + ".zip"},
        {"/x/" + long_stem, 14, "nnnnnnnnnn.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        EXPECT_EQ(archive_name_for({c.path}, c.limit), c.name);
    }
}

// More than one item gives Archive.zip. Entries follow the order the items were given in, and an
// empty folder becomes a single entry for the folder itself.
TEST_F(ZipArchiveTest, TwoItemsMakeArchiveZipAndAnEmptyFolderOneEntry) {
    testing::write_file(item("one.txt"), "1");
    testing::make_folder(item("Empty"));
    std::string archive;
    auto entries = zip_ok({item("one.txt"), item("Empty")}, &archive);
    EXPECT_EQ(file_name_of(archive), "Archive.zip");
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"one.txt", "Empty/"}));
}

// An empty list is refused before the capture callback runs, so no folder is ever created.
TEST_F(ZipArchiveTest, EmptyListFailsBeforeTouchingAnything) {
    auto built = build_zip_archive({}, options_);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, "nothing to compress");
    EXPECT_EQ(capture_calls_, 0);
    EXPECT_FALSE(testing::exists(capture_));
}

// The clock returns the same value twice, yet the second job is expected to use zip-1700000000124
// and leave the first archive untouched.
TEST_F(ZipArchiveTest, ArchivesStartedInTheSameMillisecondGetTheirOwnFolders) {
    testing::write_file(item("a.txt"), "first");
    std::string first, second;
    zip_ok({item("a.txt")}, &first);
    testing::write_file(item("a.txt"), "second");
    auto entries = zip_ok({item("a.txt")}, &second);
    EXPECT_EQ(first, capture_ + "/zip-1700000000123/a.zip");
    EXPECT_EQ(second, capture_ + "/zip-1700000000124/a.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data, "second");
    auto earlier = read_archive(first);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->at(0).data, "first");
}

// Links are followed: a link to a folder brings in its contents, and every entry is named by the
// link, not its target.
TEST_F(ZipArchiveTest, LinksAreFollowedUnderTheLinksOwnName) {
    testing::make_folder(dir_ / "target");
    testing::write_file(dir_ / "target/inner.txt", "in");
    testing::write_file(dir_ / "data.txt", "payload");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), item("folder-link").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "data.txt").c_str(), item("file-link").c_str()), 0);
    auto entries = zip_ok({item("folder-link"), item("file-link")});
    ASSERT_EQ(names_of(entries),
              (std::vector<std::string>{"folder-link/", "folder-link/inner.txt", "file-link"}));
    EXPECT_EQ(entries[1].data, "in");
    EXPECT_EQ(entries[2].data, "payload");
    // The linked file gets the same fixed file mode as any regular file.
    EXPECT_EQ(entries[2].mode, 0100644u);
}

// One failing setup. The message may hold the placeholders PIPE, LOOP or DANGLING, which are
// replaced below with the item's full path.
struct FailureCase {
    const char* name;
    std::function<std::vector<std::string>(ZipArchiveTest&)> setup;
    std::string message;
};

TEST_F(ZipArchiveTest, FailuresEndTheJobWithTheirMessage) {
    const FailureCase cases[] = {
        {"same file name twice",
         [](ZipArchiveTest& t) {
             // Two different files whose entry names are both a.txt, because each item is named by
             // its last component.
             testing::make_folder(t.item("one"));
             testing::make_folder(t.item("two"));
             testing::write_file(t.item("one/a.txt"), "1");
             testing::write_file(t.item("two/a.txt"), "2");
             return std::vector<std::string>{t.item("one/a.txt"), t.item("two/a.txt")};
         },
         "the archive already holds an entry named a.txt"},
        {"dangling link",
         [](ZipArchiveTest& t) {
             EXPECT_EQ(::symlink("/nonexistent/vt", t.item("dangling").c_str()), 0);
             return std::vector<std::string>{t.item("dangling")};
         },
         "could not add DANGLING to the archive: " + os_error_text(ENOENT)},
        {"named pipe",
         [](ZipArchiveTest& t) {
             EXPECT_EQ(::mkfifo(t.item("pipe").c_str(), 0644), 0);
             return std::vector<std::string>{t.item("pipe")};
         },
         "PIPE is neither a file nor a folder and cannot be zipped"},
        {"NUL byte",
         [](ZipArchiveTest&) { return std::vector<std::string>{std::string("a\0b", 3)}; },
         kUnexpectedNulText},
        {"link back up the tree",
         [](ZipArchiveTest& t) {
             testing::make_folder(t.item("loop"));
             // A link inside loop that points back to loop itself. Following it would walk the
             // folder forever, so the builder must refuse it.
             EXPECT_EQ(::symlink(t.item("loop").c_str(), t.item("loop/again").c_str()), 0);
             return std::vector<std::string>{t.item("loop")};
         },
         "LOOP/again leads back into a folder that is being zipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a clean items folder and no capture folder, so what one case
        // leaves cannot affect the next.
        testing::remove_all(dir_ / "items");
        testing::make_folder(dir_ / "items");
        testing::remove_all(capture_);
        auto paths = c.setup(*this);
        auto built = build_zip_archive(paths, options_);
        ASSERT_FALSE(built.has_value());
        std::string expected = c.message;
        // Each replacement length equals its placeholder's length: PIPE and LOOP have 4
        // characters, DANGLING has 8.
        if (auto at = expected.find("PIPE"); at != std::string::npos) {
            expected.replace(at, 4, item("pipe"));
        }
        if (auto at = expected.find("LOOP"); at != std::string::npos) {
            expected.replace(at, 4, item("loop"));
        }
        if (auto at = expected.find("DANGLING"); at != std::string::npos) {
            expected.replace(at, 8, item("dangling"));
        }
        EXPECT_EQ(built.error().text, expected);
        // The partial archive goes, and with it the job's work folder.
        EXPECT_TRUE(testing::names_in(capture_).empty());
    }
}

// A job that fails leaves no archive under any name, whatever ended it; one that succeeds
// leaves exactly its archive.
TEST_F(ZipArchiveTest, OnlyAFinishedArchiveIsLeft) {
    struct Case {
        const char* name;
        std::function<void(ZipArchiveTest&)> plant;
        std::optional<int> failing_open;  // the error the second item's opening gets
        bool fails;
    };
    // A named pipe fails when the items are checked. Injecting EACCES on b's open fails the job
    // after a has been added. Two readable files succeed.
    const std::vector<Case> cases = {
        {"named pipe among the inputs",
         [](ZipArchiveTest& t) { EXPECT_EQ(::mkfifo(t.item("b").c_str(), 0644), 0); }, std::nullopt,
         true},
        {"unreadable input", [](ZipArchiveTest& t) { testing::write_file(t.item("b"), "secret"); },
         EACCES, true},
        {"two readable inputs", [](ZipArchiveTest& t) { testing::write_file(t.item("b"), "beta"); },
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::remove_all(dir_ / "items");
        testing::make_folder(dir_ / "items");
        testing::remove_all(capture_);
        // a comes first and has 5000 bytes, so the archive already holds data when b fails.
        testing::write_file(item("a"), std::string(5000, 'a'));
        c.plant(*this);
        RecordingEnv env;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            // Fails only the opening of b, and only in the case that sets an error.
            if (c.failing_open && call.op == "open" && call.path == item("b")) {
                return testing::errno_error(*c.failing_open);
            }
            return std::nullopt;
        };
        options_.env = &env;
        auto built = build_zip_archive({item("a"), item("b")}, options_);
        EXPECT_EQ(built.has_value(), !c.fails);
        if (c.fails) {
            EXPECT_TRUE(testing::names_in(capture_).empty());
        } else {
            // Exactly the finished archive: no temporary file is left beside it.
            EXPECT_EQ(testing::names_in(capture_ + "/zip-1700000000123"),
                      std::vector<std::string>{"Archive.zip"});
        }
    }
}

// The exit comes while an archive is being written: its temporary file goes at once, and
// the job then fails instead of naming a truncated archive.
TEST_F(ZipArchiveTest, AnArchiveUnfinishedAtExitIsRemovedAndNeverNamed) {
    testing::write_file(item("a.txt"), random_bytes(300 * 1024, 7));
    // remove_all on this registry stands for the application's exit. The job registers its
    // temporary archive here.
    UnfinishedArchives unfinished;
    options_.unfinished = &unfinished;
    RecordingEnv env;
    bool exited = false;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // The exit happens at the first write. By then the temporary file must already be gone,
        // which is checked inside the same callback.
        if (call.op == "write" && !exited) {
            exited = true;
            unfinished.remove_all(system_env());
            EXPECT_TRUE(testing::names_in(capture_).empty());
        }
        return std::nullopt;
    };
    options_.env = &env;
    auto built = build_zip_archive({item("a.txt")}, options_);
    ASSERT_TRUE(exited);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, "the archive was not finished because the application quit");
    EXPECT_TRUE(testing::names_in(capture_).empty());
    // No job starts after the exit.
    auto later = build_zip_archive({item("a.txt")}, options_);
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(testing::names_in(capture_).empty());
}

// A job the exit stops gives up at its next block instead of reading the rest of its items
// into a file that is already gone: it answers at once.
TEST_F(ZipArchiveTest, AJobStoppedByTheExitReadsNoFurther) {
    // 400 files of 4 KiB, then one file of 8 MiB. A job that went on reading after the exit would
    // open many of them.
    constexpr int kItems = 400;
    std::vector<std::string> paths;
    for (int i = 0; i < kItems; ++i) {
        paths.push_back(item("f" + std::to_string(i)));
        testing::write_file(paths.back(), random_bytes(4096, i));
    }
    paths.push_back(item("large"));
    testing::write_file(paths.back(), random_bytes(8 << 20, 99));
    UnfinishedArchives unfinished;
    options_.unfinished = &unfinished;
    RecordingEnv env;
    // Atomics, because the callback can run on the threads that compress ahead.
    std::atomic<bool> exited{false};
    std::atomic<int> opened_after{0};
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // exchange lets exactly one caller run the exit, even if several writes race.
        if (call.op == "write" && !exited.exchange(true)) {
            unfinished.remove_all(system_env());
        } else if (call.op == "open" && exited.load()) {
            opened_after.fetch_add(1);
        }
        return std::nullopt;
    };
    options_.env = &env;
    auto built = build_zip_archive(paths, options_);
    ASSERT_TRUE(exited.load());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, kArchiveStoppedText);
    // Fewer than 100 opens after the exit: a few may already be in flight, but not the rest of the
    // list.
    EXPECT_LT(opened_after.load(), kItems / 4) << "the job went on after the exit";
    EXPECT_TRUE(testing::names_in(capture_).empty());
}

// What a kill during a job leaves, and what the next start's sweep makes of it: only our
// own temporary archives in our own work folders go.
TEST(AbandonedArchives, OnlyTemporaryArchivesInWorkFoldersAreSwept) {
    TempDir dir;
    const std::string capture = dir / "capture";
    const std::string outside = dir / "outside";
    // The name the builder gives its temporary archive. The sweep removes only files with this
    // name.
    const std::string partial = kTemporaryArchiveName;
    testing::make_folder(capture, 0700);
    testing::make_folder(outside);
    // A file with the temporary name outside the capture folder must survive the sweep.
    testing::write_file(outside + "/" + partial, "not ours to remove");
    testing::write_file(outside + "/target", "a link's target");
    struct Plant {
        std::string path;  // below the capture folder
        // What a plant is: a regular file, a folder, or a link to the outside folder or to the
        // file inside it.
        enum { file, folder, link_to_outside, link_to_target } kind;
    };
    // Only work folders named "zip-" followed by digits are searched. zip-1a and zip- are not such
    // names, and the top level of the capture folder is not searched either.
    const Plant plants[] = {
        {"zip-100/" + partial, Plant::file},  // a killed job: file and folder go
        {"zip-101/" + partial, Plant::file},  // the folder holds more: it stays
        {"zip-101/Notes.zip", Plant::file},
        {"zip-102/Photos.zip", Plant::file},    // a finished archive
        {"zip-103/" + partial, Plant::folder},  // not a file
        {"zip-104", Plant::link_to_outside},    // never followed
        {"zip-105/" + partial, Plant::link_to_target},
        {"zip-1a/" + partial, Plant::file},  // not a work folder's name
        {"zip-/" + partial, Plant::file},
        {"shots/" + partial, Plant::file},
        {partial, Plant::file},  // not in a work folder
        {"drag.png", Plant::file},
    };
    for (const Plant& plant : plants) {
        const std::string path = capture + "/" + plant.path;
        // Creates a missing parent only once, since zip-101 holds two plants.
        if (auto parent = parent_of(path); parent && !testing::exists(*parent)) {
            testing::make_folder(*parent);
        }
        switch (plant.kind) {
            case Plant::file:
                testing::write_file(path, "data");
                break;
            case Plant::folder:
                testing::make_folder(path);
                break;
            case Plant::link_to_outside:
                ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
                break;
            case Plant::link_to_target:
                ASSERT_EQ(::symlink((outside + "/target").c_str(), path.c_str()), 0);
                break;
        }
    }

    remove_abandoned_archives(capture);

    // zip-100 is the only name gone from the capture folder: its temporary file was removed, then
    // its now-empty folder. zip-101 stays because it still holds Notes.zip.
    EXPECT_EQ(testing::names_in(capture),
              (std::vector<std::string>{partial, "drag.png", "shots", "zip-", "zip-101", "zip-102",
                                        "zip-103", "zip-104", "zip-105", "zip-1a"}));
    EXPECT_EQ(testing::names_in(capture + "/zip-101"), std::vector<std::string>{"Notes.zip"});
    EXPECT_EQ(testing::names_in(capture + "/zip-102"), std::vector<std::string>{"Photos.zip"});
    // A folder with the temporary name is not a file, so it stays.
    EXPECT_EQ(testing::names_in(capture + "/zip-103"), std::vector<std::string>{partial});
    // A link with the temporary name stays, and the file it points to is untouched.
    EXPECT_EQ(testing::names_in(capture + "/zip-105"), std::vector<std::string>{partial});
    for (const char* kept : {"zip-1a", "zip-", "shots"}) {
        EXPECT_EQ(testing::names_in(capture + "/" + kept), std::vector<std::string>{partial});
    }
    // Nothing outside the capture folder was removed, even through the zip-104 link.
    EXPECT_EQ(testing::names_in(outside), (std::vector<std::string>{partial, "target"}));
    EXPECT_EQ(testing::read_file(outside + "/target"), "a link's target");
    // A capture folder that is not there is no failure.
    remove_abandoned_archives(dir / "missing");
}

TEST_F(ZipArchiveTest, TheArchiveBeingWrittenIsNeverPackedIntoItself) {
    // The capture folder is itself the item, so the job's own work folder appears inside what is
    // being zipped.
    testing::make_folder(capture_);
    testing::write_file(capture_ + "/shot.png", "png");
    auto entries = zip_ok({capture_});
    auto names = names_of(entries);
    EXPECT_NE(std::find(names.begin(), names.end(), "capture/shot.png"), names.end());
    // The work folder is expected as an entry, while the archive being written inside it is left
    // out.
    EXPECT_NE(std::find(names.begin(), names.end(), "capture/zip-1700000000123/"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "capture/zip-1700000000123/capture.zip"),
              names.end());
}

TEST_F(ZipArchiveTest, AnEntryReachingTheSizeLimitFails) {
    // An entry that reaches the limit fails: 999 bytes pass and 1000 are refused, even though the
    // message speaks of 4 GiB.
    options_.limits.entry_size = 1000;
    testing::write_file(item("small"), std::string(999, 's'));
    testing::write_file(item("big"), std::string(1000, 'b'));
    EXPECT_EQ(zip_ok({item("small")}).at(0).data.size(), 999u);
    auto built = build_zip_archive({item("big")}, options_);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, "big is too large for a zip entry: 4 GiB or more needs ZIP64");
}

// Limits made small: each refusal ends the job, and neither archive nor work folder stays.
TEST_F(ZipArchiveTest, WhatTheFormatCannotHoldWithoutZip64IsRefused) {
    struct Case {
        const char* what;
        ZipLimits limits;
        std::vector<std::pair<std::string, std::string>> files;  // name, contents
        std::string message;
    };
    const std::string noise = random_bytes(250, 7);
    // Limits are given in order as entry size, field limit and entry count, as the constants in
    // each slot show. With a count of 3, four files are refused. With a field limit of 2000, 1995
    // random bytes could compress past it in the worst case. With 600, the 250-byte entries a, b
    // and c fit, but d's header or the central directory would not.
    const std::vector<Case> cases = {
        {"one entry too many",
         {kZipEntrySizeLimit, kZip32FieldLimit, 3},
         {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}},
         "the archive would hold 4 entries: more than 3 needs ZIP64"},
        {"data that could compress past the limit",
         {kZipEntrySizeLimit, 2000, kZipEntryCountLimit},
         {{"noise", random_bytes(1995, 8)}},
         "noise is too large for a zip entry: its compressed data could reach 4 GiB, which needs "
         "ZIP64"},
        {"a local header past the limit",
         {kZipEntrySizeLimit, 600, kZipEntryCountLimit},
         {{"a", noise}, {"b", noise}, {"c", noise}, {"d", noise}},
         "the archive reaches 4 GiB before d: entries beyond that need ZIP64"},
        {"the central directory past the limit",
         {kZipEntrySizeLimit, 600, kZipEntryCountLimit},
         {{"a", noise}, {"b", noise}, {"c", noise}},
         "the archive reaches 4 GiB before its central directory: that needs ZIP64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::remove_all(capture_);
        testing::remove_all(dir_ / "items");
        testing::make_folder(dir_ / "items");
        std::vector<std::string> paths;
        for (const auto& [name, contents] : c.files) {
            testing::write_file(item(name), contents);
            paths.push_back(item(name));
        }
        options_.limits = c.limits;
        auto built = build_zip_archive(paths, options_);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().text, c.message);
        // A refusal leaves the capture folder empty, with no work folder.
        EXPECT_EQ(testing::names_in(capture_), std::vector<std::string>{});
    }
}

// A file that grows past what its listed size let through is stopped as it is written.
TEST_F(ZipArchiveTest, CompressedDataReachingTheLimitWhileWrittenFailsTheJob) {
    testing::write_file(item("grows"), "small");
    RecordingEnv env;
    bool grown = false;
    env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
        // At listing time the file holds 5 bytes. It is rewritten on its first opening to 2100
        // random bytes, more than the 2000 field limit, so only the check made while writing can
        // catch it.
        if (call.op == "open" && call.path == item("grows") && !grown) {
            grown = true;
            testing::write_file(item("grows"), random_bytes(2100, 9));
        }
        return std::nullopt;
    };
    options_.env = &env;
    options_.limits.field = 2000;
    auto built = build_zip_archive({item("grows")}, options_);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(grown);
    EXPECT_EQ(built.error().text,
              "grows is too large for a zip entry: its compressed data reaches 4 GiB, which needs "
              "ZIP64");
    EXPECT_EQ(testing::names_in(capture_), std::vector<std::string>{});
}

// The system's text, with what the job was doing and to which file or folder.
TEST_F(ZipArchiveTest, SystemFailuresNameTheStage) {
    // 100000 bytes, so the archive has data to write.
    testing::write_file(item("a.txt"), std::string(100000, 'a'));
    const std::string archive = capture_ + "/zip-1700000000123/a.zip";
    struct Case {
        const char* op;
        int code;
        std::string message;
    };
    // Each case fails every call of one kind. The message names the stage and the file or folder
    // involved.
    const Case cases[] = {
        // Written out at the end, as the archive is finished.
        {"write", ENOSPC,
         "could not write " + archive + ": the disk is full (" + os_error_text(ENOSPC) + ")"},
        {"mkdir", EACCES,
         "could not create a work folder in " + capture_ + ": " + os_error_text(EACCES)},
        {"create", EROFS, "could not create " + archive + ": " + os_error_text(EROFS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        testing::remove_all(capture_);
        RecordingEnv env;
        env.before = [&](const RecordingEnv::Call& call) -> std::optional<Error> {
            if (call.op == c.op) {
                return testing::errno_error(c.code);
            }
            return std::nullopt;
        };
        options_.env = &env;
        auto built = build_zip_archive({item("a.txt")}, options_);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().text, c.message);
    }
}

// ---- independent readers ------------------------------------------------------------

struct ToolRun {
    // Stays -1 when the command could not start or did not exit normally.
    int status = -1;
    std::string output;
};

ToolRun run_shell(const std::string& command) {
    ToolRun run;
    // Merges stderr into the output, so a tool's complaint appears in the assertion message.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    // fread returns 0 at the end of the output, which ends the loop.
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        run.output.append(buffer, got);
    }
    int status = ::pclose(pipe);
    // The shell's exit code when it exited normally, otherwise -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Shell built-in lookup. Status 0 means the tool is on the PATH.
bool have_tool(const std::string& tool) {
    return run_shell("command -v " + tool + " >/dev/null").status == 0;
}

class ZipReadersTest : public ZipArchiveTest {
  protected:
    // Every reader test shares one archive: Photos/ holds a.jpg (20000 bytes) and sub/b.jpg (1
    // byte), which gives four entries.
    void SetUp() override {
        ZipArchiveTest::SetUp();
        testing::make_folder(item("Photos"));
        testing::write_file(item("Photos/a.jpg"), std::string(20000, 'a'));
        testing::make_folder(item("Photos/sub"));
        testing::write_file(item("Photos/sub/b.jpg"), "b");
        zip_ok({item("Photos")}, &archive_);
    }
    std::string archive_;
};

TEST_F(ZipReadersTest, UnzipTestsTheArchiveClean) {
    if (!have_tool("unzip")) {
        GTEST_SKIP() << "unzip is not installed";
    }
    ToolRun run = run_shell("unzip -t '" + archive_ + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("No errors detected"), std::string::npos) << run.output;
}

TEST_F(ZipReadersTest, ZipinfoShowsModesMethodsAndTheFixedTime) {
    if (!have_tool("zipinfo")) {
        GTEST_SKIP() << "zipinfo is not installed";
    }
    // -T prints times as a sortable decimal. Each entry line mentions the system, so lines holding
    // "unx" are taken as the entries.
    ToolRun run = run_shell("zipinfo -T '" + archive_ + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < run.output.size()) {
        std::size_t end = run.output.find('\n', start);
        std::string line = run.output.substr(start, end - start);
        if (line.find("unx") != std::string::npos) {
            lines.push_back(line);
        }
        // When no newline is left, find returned npos and the substring ran to the end, so parsing
        // stops there.
        start = end == std::string::npos ? run.output.size() : end + 1;
    }
    // Four lines, one per entry: two folders and two files.
    ASSERT_EQ(lines.size(), 4u) << run.output;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("19800101.000000"), std::string::npos);
        bool folder = line.ends_with("/");
        EXPECT_TRUE(line.starts_with(folder ? "drwxr-xr-x" : "-rw-r--r--"));
        // Folders stored, files deflated, as zipinfo abbreviates the methods.
        EXPECT_NE(line.find(folder ? " stor " : " defN "), std::string::npos);
    }
}

TEST_F(ZipReadersTest, PythonZipfileReadsEveryEntry) {
    if (!have_tool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // testzip returns None only if every entry's data matches its CRC. Each line then prints the
    // name, time, octal mode, method and data length.
    ToolRun run = run_shell(
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, i.date_time, oct(i.external_attr >> 16), "
        "i.compress_type, len(z.read(i)))\" '" +
        archive_ + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    // The folder is expected with mode 0o40755, method 0 and length 0. The files are expected with
    // 0o100644 and method 8.
    EXPECT_NE(run.output.find("Photos/ (1980, 1, 1, 0, 0, 0) 0o40755 0 0"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Photos/a.jpg (1980, 1, 1, 0, 0, 0) 0o100644 8 20000"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Photos/sub/b.jpg (1980, 1, 1, 0, 0, 0) 0o100644 8 1"),
              std::string::npos)
        << run.output;
}

// Large files are compressed in blocks on several threads. Each block starts from the data
// before it, so a pattern that repeats across block boundaries still costs its bytes once;
// and the joined blocks are one stream the usual tools accept.
TEST_F(ZipArchiveTest, ALargeFileCompressedInBlocksIsOneStreamThatReachesBack) {
    // A 16 KiB random unit repeated to 4 MiB + 999 bytes. Each repeat can only be compressed by
    // matching an earlier copy.
    const std::string unit = random_bytes(16 * 1024, 5);
    std::string data;
    while (data.size() < 4 * 1024 * 1024 + 999) {
        data += unit;
    }
    data.resize(4 * 1024 * 1024 + 999);
    testing::write_file(item("pattern.bin"), data);
    std::string archive;
    auto entries = zip_ok({item("pattern.bin")}, &archive);
    ASSERT_EQ(entries.size(), 1u);
    // The data must survive the join of the blocks intact.
    EXPECT_TRUE(entries[0].data == data);
    // One stream: the unit once plus matches (about 32 KiB); blocks that each started
    // afresh would store the unit once per block (4 blocks, 64 KiB more).
    EXPECT_LT(entries[0].compressed, 72u * 1024) << entries[0].compressed;
    // The external checks run only when the tools are installed. The test does not skip without
    // them.
    if (have_tool("unzip")) {
        ToolRun run = run_shell("unzip -t '" + archive + "'");
        EXPECT_EQ(run.status, 0) << run.output;
    }
    if (have_tool("zip")) {
        ToolRun run = run_shell("zip -T '" + archive + "'");
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

// ---- the real limits ------------------------------------------------------------------

// Both tools must take the archive: Info-ZIP's unzip and zip, not only minizip's reader.
void expect_tools_accept(const std::string& archive) {
    // The tool's name is the first word of each command. A missing tool skips only its own check.
    for (const std::string& command :
         {"unzip -tqq '" + archive + "'", "zip -T '" + archive + "'"}) {
        if (!have_tool(command.substr(0, command.find(' ')))) {
            continue;
        }
        ToolRun run = run_shell(command);
        EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    }
}

// Names that are not UTF-8 keep their own bytes, unmarked as UTF-8, so two names that would
// read alike once made text stay two entries; each extracts under its own name.
TEST_F(ZipArchiveTest, NamesThatAreNotUtf8AreStoredAsTheirOwnBytes) {
    testing::make_folder(item("odd"));
    // Two names that are not valid UTF-8, and one that is.
    testing::write_file(item("odd/\xFF\xFE"), "first");
    testing::write_file(item("odd/\xC0\xAF"), "second");
    testing::write_file(item("odd/caf\xC3\xA9"), "third");
    std::string archive;
    auto entries = zip_ok({item("odd")}, &archive);
    ASSERT_EQ(entries.size(), 4u);
    // Four distinct keys show that no two names were merged into one entry.
    std::map<std::string, const Entry*> by_name;
    for (const Entry& entry : entries) {
        by_name[entry.name] = &entry;
    }
    ASSERT_EQ(by_name.size(), 4u);
    // Each expected entry: its name, its data, and whether the UTF-8 flag should be set. Only
    // valid UTF-8 names get the flag.
    for (const auto& [name, data, utf8] :
         {std::tuple{"odd/", "", true}, std::tuple{"odd/\xFF\xFE", "first", false},
          std::tuple{"odd/\xC0\xAF", "second", false},
          std::tuple{"odd/caf\xC3\xA9", "third", true}}) {
        // A printable form of the name for the failure trace.
        SCOPED_TRACE(utf8_lossy(name));
        ASSERT_TRUE(by_name.contains(name));
        EXPECT_EQ(by_name[name]->data, data);
        EXPECT_EQ((by_name[name]->flag & 0x800) != 0, utf8);
    }
    expect_tools_accept(archive);
    if (have_tool("unzip")) {
        // Each extracts as a file of its own. (Info-ZIP's unzip leaves a 0xFF byte out of a
        // name, as it does in archives of Info-ZIP's zip; the archive holds it.)
        const std::string out = dir_ / "out";
        ToolRun run = run_shell("unzip -qq -d '" + out + "' '" + archive + "'");
        ASSERT_EQ(run.status, 0) << run.output;
        std::set<std::string> extracted;
        // Files are matched by their contents, not their names, because unzip may change a name's
        // bytes.
        for (const auto& file : std::filesystem::directory_iterator(out + "/odd")) {
            extracted.insert(testing::read_file(file.path().string()));
        }
        EXPECT_EQ(extracted, (std::set<std::string>{"first", "second", "third"}));
        EXPECT_EQ(testing::read_file(out + "/odd/\xC0\xAF"), "second");
    }
}

// A single item whose name fills the file system's limit still gets an archive, its name
// shortened to fit.
TEST_F(ZipArchiveTest, AnItemWithALongNameGetsAShortenedArchiveName) {
    // 255 bytes: adding ".zip" would make 259, so the archive name is cut to 251 L's while the
    // entries keep the full name.
    const std::string name(255, 'L');
    testing::make_folder(item(name));
    testing::write_file(item(name + "/inside.txt"), "in");
    std::string archive;
    auto entries = zip_ok({item(name)}, &archive);
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{name + "/", name + "/inside.txt"}));
    EXPECT_EQ(file_name_of(archive), std::string(251, 'L') + ".zip");
    expect_tools_accept(archive);
}

// 65,535 entries is the most the end record counts; one more is refused before writing.
TEST_F(ZipArchiveTest, SixtyFiveThousandFiveHundredThirtyFiveEntriesAndNoMore) {
    const std::string box = item("box");
    testing::make_folder(box);
    // Creates one file fewer than the limit, because the folder's own entry makes up the count.
    for (uint64_t i = 1; i < kZipEntryCountLimit; ++i) {  // the folder's entry is one
        int fd = ::open((box + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto built = build_zip_archive({box}, options_);
    ASSERT_TRUE(built.has_value()) << built.error().text;
    expect_tools_accept(*built);
    // -Z -1 prints one entry name per line, so the line count is the number of entries.
    ToolRun listed = run_shell("unzip -Z -1 '" + *built + "' | wc -l");
    EXPECT_EQ(listed.output, "65535\n");

    // One more file makes 65536 entries.
    testing::write_file(box + "/one-more", "");
    RecordingEnv env;
    options_.env = &env;
    auto refused = build_zip_archive({box}, options_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              "the archive would hold 65536 entries: more than 65535 needs ZIP64");
    for (const auto& call : env.calls) {
        // The refusal must come before any write.
        EXPECT_NE(call.op, "write") << "refused only after writing";
    }
    // Only the first job's folder remains: the refused job left no work folder of its own.
    EXPECT_EQ(testing::names_in(capture_), std::vector<std::string>{"zip-1700000000123"});
}

// Sizes at the 32-bit limit, in sparse files: refused at once, before any data is read.
TEST_F(ZipArchiveTest, FilesAtTheSizeLimitAreRefusedBeforeTheyAreRead) {
    struct Case {
        uint64_t size;
        std::string message;
    };
    // At exactly the field limit the file is refused for its size. One byte less is refused
    // because its worst-case compressed data could still reach the limit.
    const Case cases[] = {
        {kZip32FieldLimit, "big is too large for a zip entry: 4 GiB or more needs ZIP64"},
        {kZip32FieldLimit - 1,
         "big is too large for a zip entry: its compressed data could reach 4 GiB, which needs "
         "ZIP64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        testing::remove_all(capture_);
        testing::write_file(item("big"), "");
        // Truncate sets the size without writing data, so the file is sparse.
        ASSERT_EQ(::truncate(item("big").c_str(), static_cast<off_t>(c.size)), 0);
        RecordingEnv env;
        options_.env = &env;
        auto built = build_zip_archive({item("big")}, options_);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().text, c.message);
        for (const auto& call : env.calls) {
            // The file is never opened and nothing is written: the refusal rests on the listed
            // size alone.
            EXPECT_FALSE(call.op == "open" && call.path == item("big")) << call.text();
            EXPECT_NE(call.op, "write") << call.text();
        }
        EXPECT_EQ(testing::names_in(capture_), std::vector<std::string>{});
    }
}

// The largest file whose compressed data cannot reach the limit, whatever it holds, makes an
// archive both tools take. A sparse file, but reading, compressing and the tools' two checks
// of 4 GiB take over a minute: run by hand with --gtest_also_run_disabled_tests.
TEST_F(ZipArchiveTest, DISABLED_TheLargestFileLetThroughMakesAnArchiveTheToolsTake) {
    uint64_t size = kZip32FieldLimit - 1;
    // Steps down 1024 bytes at a time until the worst case fits under the limit, then up one byte
    // at a time while the next size still fits. The result is the largest size that fits.
    while (deflate_worst_case(size) >= kZip32FieldLimit) {
        size -= 1024;
    }
    while (deflate_worst_case(size + 1) < kZip32FieldLimit) {
        ++size;
    }
    testing::write_file(item("zeros"), "");
    ASSERT_EQ(::truncate(item("zeros").c_str(), static_cast<off_t>(size)), 0);
    auto built = build_zip_archive({item("zeros")}, options_);
    ASSERT_TRUE(built.has_value()) << built.error().text;
    expect_tools_accept(*built);
    ToolRun listed = run_shell("unzip -Z -l '" + *built + "'");
    // The tool's listing must show the exact size that was found.
    EXPECT_NE(listed.output.find(std::to_string(size)), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace vt::transfer

/*
 * Tests icon_cache_key, png_data_url and the "file_icon" command run through a headless TestApp.
 * The key tests expect a path to map to "ext:" plus its lower-cased last extension, or to "path:"
 * plus the unchanged text for an existing folder or a ".app" name that is not a plain file,
 * whatever the ICU default locale. The FileIcon fixture gives HeadlessFileIcons fake PNG bytes per
 * extension and then reads the shared icon_cache map under its lock to see what the command
 * stored. Some tests deliver the command while the main thread runs nothing, to show that cache
 * hits answer without it and that misses answer null after two seconds.
 */
#include "shelves/file_icons.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include "tests/support/locks.h"
#include "tests/support/test_app.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

TEST(IconCacheKey, FollowsTheExtensionAndFolderRules) {
    TempDir dir;
    const std::string base = dir.path().string();
    std::filesystem::create_directory(dir / "Documents");
    // A regular file whose extension is upper-case ".APP". Its case below expects "ext:app", while
    // the "Tool.app" case expects a path key.
    std::ofstream(dir / "Tool.APP") << "not a bundle";
    struct Case {
        std::string path;
        std::string key;
    };
    // Only the last extension counts, so "backup.tar.GZ" gives "gz". A name whose only dot is its
    // first character (".profile") has no extension, but "..notes" gets "notes" because text
    // remains before its last dot. A trailing dot ("draft.") gives an empty extension.
    const Case cases[] = {
        {base + "/Report.PDF", "ext:pdf"},
        {base + "/backup.tar.GZ", "ext:gz"},
        {base + "/..notes", "ext:notes"},
        {base + "/Makefile", "ext:"},
        {base + "/.profile", "ext:"},
        {base + "/draft.", "ext:"},
        {base + "/Documents", "path:" + base + "/Documents"},
        // The same folder with a trailing "/" is another key.
        {base + "/Documents/", "path:" + base + "/Documents/"},
        {base + "/Tool.app", "path:" + base + "/Tool.app"},  // need not exist
        {base + "/Tool.APP", "ext:app"},                     // a plain file
        {"/", "path:/"},
        {"", "ext:"},
        // Empty and "." components are dropped; ".." leaves no file name.
        {"/Users/a/notes.TXT/./", "ext:txt"},
        {"/Users/a/..", "ext:"},
        {"relative/Photo.JPEG", "ext:jpeg"},
        // Full Unicode lower-casing: capital dotted I becomes "i" with a combining dot.
        {"/Users/a/File.\xc3\x84\xc3\x96", "ext:\xc3\xa4\xc3\xb6"},
        {"/Users/a/File.\xc4\xb0", "ext:i\xcc\x87"},
        // A text with a NUL names no folder, even when its start does.
        {base + "/Documents" + std::string(1, '\0') + "x", "ext:"},
    };
    // Streaming the path into the assertion labels any failure with the input that caused it.
    for (const Case& c : cases) {
        EXPECT_EQ(icon_cache_key(c.path), c.key) << c.path;
    }
}

// Switches the process-wide ICU default locale to Turkish, then checks that the keys still use
// locale-independent lower-casing.
TEST(IconCacheKey, DoesNotFollowTheUserLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // Saved so the default can be put back and later tests do not run under the Turkish locale.
    const icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Turkish rules would give "ıco" and a plain "i".
    const std::string ico = icon_cache_key("/Users/a/Icon.ICO");
    const std::string dotted = icon_cache_key("/Users/a/File.\xc4\xb0");
    // Both keys are computed before the locale is restored, so the expectations below check values
    // produced under Turkish rules.
    icu::Locale::setDefault(previous, status);
    EXPECT_EQ(ico, "ext:ico");
    EXPECT_EQ(dotted, "ext:i\xcc\x87");
}

// 300 input bytes form 100 groups of three, and each group gives four characters, so the URL is
// exactly 400 characters past the prefix with no padding. The '\n' check shows the encoder does
// not wrap long output into lines.
TEST(PngDataUrl, IsStandardPaddedBase64WithoutLineBreaks) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(png_data_url(""), prefix);
    // One input byte gives two characters plus "==", two bytes give three plus "=", and three
    // bytes give four with no padding.
    EXPECT_EQ(png_data_url("f"), prefix + "Zg==");
    EXPECT_EQ(png_data_url("fo"), prefix + "Zm8=");
    EXPECT_EQ(png_data_url("foo"), prefix + "Zm9v");
    EXPECT_EQ(png_data_url(std::string("\xfb\xff\xbf", 3)), prefix + "+/+/");
    const std::string long_url = png_data_url(std::string(300, '\x89'));
    EXPECT_EQ(long_url.size(), prefix.size() + 400);
    EXPECT_EQ(long_url.find('\n'), std::string::npos);
}

class FileIcon : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(test.start(false)); }

    // The fake icon provider: set_icon maps an extension to PNG bytes (the empty extension serves
    // folders, as the first test shows), and rendered() lists the paths it was asked to draw.
    HeadlessFileIcons& icons() { return *test.platform().icons; }
    // Copies the whole map while holding the cache lock, so the comparison is not made against a
    // map the command is still changing.
    std::map<std::string, std::string> cache() { return **test.state()->icon_cache.lock(); }

    // Runs the command on window "shelf-0" and requires the call itself to succeed. The returned
    // value may still be null.
    Json icon(const std::string& path) {
        auto [ok, value] = test.call("shelf-0", "file_icon", {{"path", path}});
        EXPECT_TRUE(ok) << value.dump();
        return value;
    }

    // Delivers the command without running main-thread work: the main thread is busy.
    std::future<CommandAnswer> icon_while_main_thread_busy(const std::string& path) {
        // Nothing is pumped here, so any work the command posts to the main thread stays queued
        // until the test calls pump().
        return test.desktop().deliver_command("shelf-0", "file_icon", {{"path", path}});
    }

    TestApp test;
    TempDir files;
};

TEST_F(FileIcon, RendersExistingFilesFoldersAndMissingPathsAsDataUrls) {
    const std::string pdf_png = "pdf icon bytes", folder_png = "folder icon bytes",
                      txt_png = "txt icon bytes";
    icons().set_icon("pdf", pdf_png);
    icons().set_icon("", folder_png);
    icons().set_icon("txt", txt_png);
    std::ofstream(files / "a.pdf") << "%PDF";
    std::filesystem::create_directory(files / "Projects");
    const std::string pdf = (files / "a.pdf").string(), folder = (files / "Projects").string(),
                      missing = (files / "gone" / "notes.txt").string();

    EXPECT_EQ(icon(pdf), png_data_url(pdf_png));
    EXPECT_EQ(icon(folder), png_data_url(folder_png));
    // The missing path does not exist, so it gets the "txt" extension key and still receives an
    // icon.
    EXPECT_EQ(icon(missing), png_data_url(txt_png));

    // The requested paths are rendered, and each URL is cached under its key.
    EXPECT_EQ(icons().rendered(), (std::vector<std::string>{pdf, folder, missing}));
    EXPECT_EQ(cache(), (std::map<std::string, std::string>{
                           {"ext:pdf", png_data_url(pdf_png)},
                           {"path:" + folder, png_data_url(folder_png)},
                           {"ext:txt", png_data_url(txt_png)},
                       }));
}

TEST_F(FileIcon, CacheHitAnswersWithoutTheMainThread) {
    icons().set_icon("pdf", "first pdf icon");
    // "Report.PDF" is lower-cased to the key "ext:pdf", so the later "other.pdf" request shares
    // this entry.
    const Json first = icon((files / "Report.PDF").string());
    ASSERT_TRUE(first.is_string());

    // Another file of the same type, while the main thread runs nothing at all.
    auto answer = icon_while_main_thread_busy((files / "other.pdf").string());
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), CommandAnswer(true, first));
    // An empty queue shows the cache hit posted no work to the main thread.
    EXPECT_EQ(test.desktop().queued_work(), 0u);
    // Only the first request reached the renderer.
    EXPECT_EQ(icons().rendered().size(), 1u);
}

// Prefills exactly 512 entries. Adding a 513th does not clear the cache, but the next new entry,
// added while the cache holds 513, empties it first, leaving only that entry.
TEST_F(FileIcon, CacheIsEmptiedOnlyWhenItHoldsMoreThan512Entries) {
    {
        auto cache = test.state()->icon_cache.lock();
        for (int i = 0; i < 512; ++i) {
            (**cache)["ext:x" + std::to_string(i)] = "data:image/png;base64,";
        }
    }
    EXPECT_TRUE(icon("/a/file.first").is_string());
    EXPECT_EQ(cache().size(), 513u);

    const Json second = icon("/a/file.second");
    EXPECT_TRUE(second.is_string());
    EXPECT_EQ(cache(), (std::map<std::string, std::string>{{"ext:second", second}}));
}

TEST_F(FileIcon, BlockedMainThreadGivesNullAfterTwoSecondsAndCachesNothing) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = icon_while_main_thread_busy("/a/late.doc");
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.get(), CommandAnswer(true, nullptr));
    // 1900 ms rather than 2 s leaves room for timer granularity while still proving the command
    // waited close to two seconds.
    EXPECT_GE(waited, 1900ms);

    // The rendering still runs once the main thread is free, and is discarded.
    test.desktop().pump();
    EXPECT_EQ(icons().rendered().size(), 1u);
    EXPECT_TRUE(cache().empty());

    // The next request renders again.
    EXPECT_TRUE(icon("/a/late.doc").is_string());
    EXPECT_EQ(icons().rendered().size(), 2u);
}

TEST_F(FileIcon, FailedRenderingGivesNullAtOnce) {
    test.faults().fail_always(Fault::icons_render, "no icon for this type", "xyz");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(icon("/a/thing.xyz"), Json(nullptr));
    // Well under the two-second wait, so a failed render answers at once and does not wait out the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(cache().empty());

    // A renderer that drops its end unanswered: the posted work is discarded unrun.
    test.faults().fail_once(Fault::post_to_main_thread, "the loop has ended");
    EXPECT_EQ(icon("/a/thing.pdf"), Json(nullptr));
    EXPECT_TRUE(cache().empty());
}

TEST_F(FileIcon, NulInPathOrUnusableCacheGivesNullWithoutRendering) {
    // A path containing NUL answers null. The unusable cache lock below also answers null, and
    // rendered() shows neither request reached the renderer.
    EXPECT_EQ(icon(std::string("/a/b") + '\0' + ".pdf"), Json(nullptr));
    vt::testing::make_unusable(test.state()->icon_cache);
    EXPECT_EQ(icon("/a/b.pdf"), Json(nullptr));
    EXPECT_TRUE(icons().rendered().empty());
}

TEST_F(FileIcon, PathMustBeAString) {
    // A number instead of a string makes the call itself fail with a text message, before any
    // rendering.
    auto [ok, message] = test.call("shelf-0", "file_icon", {{"path", 3}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.is_string());
    EXPECT_TRUE(icons().rendered().empty());
}

}  // namespace
}  // namespace vt::testing

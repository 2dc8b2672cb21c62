/*
 * Tests the capture folder and capture files on a headless TestApp whose clock is fixed at kNow,
 * so file names built from the time are known in advance. The cases cover where and with which
 * mode the folder is made, what is refused in its place, how commands and start-up report a
 * blocked folder, the drag image written at start-up, clipboard stashes answered later from the
 * event loop, name clashes and PNG encoding. Many cases plant files, links, pipes or folders owned
 * by another user and check that nothing outside the folder changes; cases that need ownership
 * changes run only as root.
 */
#include "shelves/capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "shelves/clipboard_image.h"
#include "shelves/drag_image.h"
#include "shelves/screenshot.h"
#include "tests/support/files.h"
#include "tests/support/test_app.h"

namespace vt::testing {
namespace {

// The fixed clock in milliseconds; a clipboard stash is expected as "Clipboard-<kNow>.png".
constexpr uint64_t kNow = 1700000000123;
// Expected word for word whenever a plain file sits where the folder belongs.
constexpr const char* kFileInTheWay = "File exists (os error 17)";

// Decodes a PNG file to 8-bit RGBA; none when it is not a PNG.
std::optional<RgbaImage> decode_png(const std::string& bytes) {
    png_image image{};
    // The simplified libpng API needs the version set before the header is read.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    // Set after the header read and before PNG_IMAGE_SIZE, which depends on the format, so any
    // stored PNG is converted to 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// Byte i is seed + 37 * i mod 256, so seed 11 starts 11, 48, 85 and different seeds give different
// pixels; the length is width * height * 4.
RgbaImage sample_image(uint32_t width, uint32_t height, uint8_t seed) {
    RgbaImage image{width, height, {}};
    for (uint32_t i = 0; i < width * height * 4; ++i) {
        image.pixels.push_back(static_cast<uint8_t>(seed + i * 37));
    }
    return image;
}

class Capture : public ::testing::Test {
  protected:
    Capture() : test({.headless = {.clock_millis = kNow}}) {}

    // The capture folder every fixture test expects under the test app's temporary directory.
    std::filesystem::path folder() const { return test.temp() / "vantorelk"; }
    HeadlessClipboard& clipboard() { return *test.platform().clipboard; }
    CommandAnswer stash() { return test.call("shelf-0", "stash_clipboard_image"); }

    TestApp test;
};

TEST_F(Capture, FolderIsCreatedPrivateWithItsParents) {
    TempDir root;
    TestApp nested({.headless = {.temp_dir = root / "a" / "b"}});
    // umask 0 means the 0700 checked below comes from the code and not from the process mask; the
    // mask is process-wide, so it is restored at once.
    const mode_t old_mask = ::umask(0);
    auto made = capture_dir(nested.app());
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().text;
    // Without a umask the parents are made writable by all: a folder others may write, so
    // the capture folder there carries the user's id.
    EXPECT_EQ(*made, root / "a" / "b" / fmt::format("vantorelk-{}", ::geteuid()));
    EXPECT_EQ(mode_of(*made), 0700u);
    // Made again when removed meanwhile; an existing folder is fine.
    std::filesystem::remove(*made);
    EXPECT_TRUE(capture_dir(nested.app()));
    EXPECT_TRUE(capture_dir(nested.app()));
}

TEST_F(Capture, SomethingElseInThePlaceOfTheFolderIsRefused) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
        std::string message;  // the exact text, or a part of our own message
        bool exact;
    };
    // A plain file must give the exact OS text; a symbolic link must give a message that contains
    // the folder's path.
    const Case cases[] = {
        {"a plain file", [](auto& at) { std::ofstream(at) << "x"; }, kFileInTheWay, true},
        {"a symbolic link",
         [&](auto& at) { std::filesystem::create_directory_symlink(elsewhere.path(), at); },
         "is a symbolic link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears the previous case's plant; on a symbolic link it removes the link, not
        // its target.
        std::filesystem::remove_all(folder());
        c.plant(folder());
        auto made = capture_dir(test.app());
        ASSERT_FALSE(made);
        if (c.exact) {
            EXPECT_EQ(made.error().text, c.message);
        } else {
            EXPECT_NE(made.error().text.find(c.message), std::string::npos) << made.error().text;
            EXPECT_NE(made.error().text.find(folder().string()), std::string::npos)
                << made.error().text;
        }
    }
    // The link's target stays empty, so the link was never followed.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(Capture, FolderOfAnotherUserIsRefused) {
    // Handing a folder to another uid needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    std::filesystem::create_directory(folder());
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    auto made = capture_dir(test.app());
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().text.find("belongs to another user"), std::string::npos)
        << made.error().text;
}

TEST_F(Capture, PlainFileInTheWayFailsEveryCapture) {
    ASSERT_TRUE(test.start(false));
    // Planted after a successful start, so each capture path (clipboard stash, screenshot and text
    // stash) must run into the file itself and report the same text.
    std::ofstream(folder()) << "in the way";
    clipboard().set_image(sample_image(2, 2, 1));
    EXPECT_EQ(stash(), CommandAnswer(false, kFileInTheWay));
    auto shot = take_interactive_screenshot(test.app());
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().text, kFileInTheWay);
    EXPECT_EQ(test.call("shelf-0", "stash_text", {{"text", "t"}, {"name", "n"}, {"ext", "txt"}}),
              CommandAnswer(false, kFileInTheWay));
}

TEST_F(Capture, StartUpStopsWhenAPlainFileIsInTheWay) {
    std::ofstream(folder()) << "in the way";
    // The start itself fails with the exact OS text.
    auto started = test.start(true);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, kFileInTheWay);
}

TEST_F(Capture, StartUpWritesTheDragImageOverOldContent) {
    std::filesystem::create_directory(folder());
    // Old content is there beforehand; the exact match below shows it is replaced completely and
    // not just partly overwritten.
    std::ofstream(folder() / "drag.png") << std::string(5000, 'o');
    ASSERT_TRUE(test.start(true));

    const std::string written = read_file(folder() / "drag.png");
    EXPECT_EQ(written, drag_image_png());
    ASSERT_GT(written.size(), 28u);
    // After the 8-byte signature and IHDR's length and type come width and height (4 bytes each),
    // so byte 24 is the bit depth, 25 the colour type and 28 the interlace method.
    EXPECT_EQ(written[25], 6);  // RGBA
    EXPECT_EQ(written[28], 0);  // not interlaced
    auto image = decode_png(written);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 64u);
    EXPECT_EQ(test.call("shelf-0", "drag_icon_path"),
              CommandAnswer(true, (folder() / "drag.png").string()));
}

TEST_F(Capture, PlantedSymbolicLinkAsDragImageIsReplacedNotFollowed) {
    TempDir elsewhere;
    const auto target = elsewhere / "precious.txt";
    std::ofstream(target) << "keep me";
    // The folder belongs to the user and is private, so only the link in it is out of place.
    ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
    std::filesystem::create_symlink(target, folder() / "drag.png");

    auto started = test.start(true);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(read_file(target), "keep me");
    // symlink_status looks at the entry itself: a regular file there means the link was replaced.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(folder() / "drag.png")));
    EXPECT_EQ(read_file(folder() / "drag.png"), drag_image_png());
}

// In a temporary folder other users may write (a sticky /tmp, a team TMPDIR) the capture
// folder carries the user's id: another user's plain "vantorelk" does not stop a start,
// while something else at the user's own name is still refused.
TEST(CaptureInASharedFolder, TheCaptureFolderIsTheUsersOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    TempDir root;
    const auto shared = root / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // Sticky and writable by everyone, the way a shared temporary folder is set up.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto others = shared / "vantorelk";
    ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
    // A foreign-owned plain "vantorelk" folder that must never be used or written to.
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    const auto own = shared / fmt::format("vantorelk-{}", ::geteuid());
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string message;  // empty: the start succeeds
    };
    // An empty message means the start must succeed; the open 0777 own folder must come out 0700.
    const Case cases[] = {
        {"nothing yet", [] {}, ""},
        {"the user's own folder, open to others",
         [&] {
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0777);
         },
         ""},
        {"another user's folder",
         [&] {
             std::filesystem::create_directory(own);
             ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
        {"a symbolic link",
         [&] { std::filesystem::create_directory_symlink(elsewhere.path(), own); },
         "is a symbolic link"},
        {"a plain file", [&] { std::ofstream(own) << "x"; }, kFileInTheWay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(own);
        c.plant();
        // A fresh app for each case, so each start meets only that case's plant.
        TestApp test({.headless = {.temp_dir = shared}});
        auto started = test.start(true);
        if (c.message.empty()) {
            ASSERT_TRUE(started) << started.error().text;
            EXPECT_EQ(test.call("shelf-0", "drag_icon_path"),
                      CommandAnswer(true, (own / "drag.png").string()));
            EXPECT_EQ(mode_of(own), 0700u);
        } else {
            ASSERT_FALSE(started);
            EXPECT_NE(started.error().text.find(c.message), std::string::npos)
                << started.error().text;
        }
        // Checked in every case, including the ones that fail.
        EXPECT_TRUE(std::filesystem::is_empty(others));
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(Capture, ClipboardWithoutImageCreatesNothing) {
    ASSERT_TRUE(test.start(false));
    // An empty clipboard, text only, and a read that fails once all answer success with null and
    // create no folder.
    EXPECT_EQ(stash(), CommandAnswer(true, nullptr));
    clipboard().set_text("only text");
    EXPECT_EQ(stash(), CommandAnswer(true, nullptr));
    clipboard().set_image(sample_image(1, 1, 0));
    test.faults().fail_once(Fault::clipboard_read_image, "the clipboard is unavailable");
    EXPECT_EQ(stash(), CommandAnswer(true, nullptr));
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

// The owner is another process: the command answers once it has, from the loop, and an
// owner that never answers is told as such (the user pasted and waits for something).
TEST_F(Capture, ClipboardIsAnsweredLaterAndASilentOwnerIsTold) {
    ASSERT_TRUE(test.start(false));
    clipboard().set_image(sample_image(1, 1, 0));
    for (bool silent : {true, false}) {
        clipboard().set_owner_silent(silent);
        auto answer = test.desktop().deliver_command("shelf-0", "stash_clipboard_image", {});
        // A zero wait only checks readiness, so "not ready" right after delivery shows the answer
        // comes later.
        EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "answered inside the command";
        ASSERT_TRUE(test.desktop().pump_until(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        auto got = answer.get();
        if (silent) {
            EXPECT_EQ(got, CommandAnswer(false, "The clipboard owner did not answer."));
            // A silent owner leaves no folder behind: the folder is only made once an image has
            // arrived.
            EXPECT_FALSE(std::filesystem::exists(folder()));
        } else {
            EXPECT_EQ(got, CommandAnswer(
                               true, (folder() / fmt::format("Clipboard-{}.png", kNow)).string()));
        }
    }
}

TEST_F(Capture, ClipboardImageIsStashedAsAnRgbaPng) {
    ASSERT_TRUE(test.start(false));
    const RgbaImage image = sample_image(3, 2, 11);
    clipboard().set_image(image);
    const auto expected = folder() / fmt::format("Clipboard-{}.png", kNow);
    ASSERT_EQ(stash(), CommandAnswer(true, expected.string()));

    const std::string bytes = read_file(expected);
    // Bytes 24 and 25 are read below, so at least 26 bytes are needed.
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(bytes[24], 8);  // bit depth
    EXPECT_EQ(bytes[25], 6);  // colour type RGBA
    auto decoded = decode_png(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    // The pixels come back byte for byte, so nothing is lost or premultiplied.
    EXPECT_EQ(decoded->pixels, image.pixels);
}

TEST_F(Capture, TwoStashesInOneMillisecondKeepBothFiles) {
    ASSERT_TRUE(test.start(false));
    const RgbaImage first = sample_image(2, 1, 1), second = sample_image(1, 2, 2);
    clipboard().set_image(first);
    auto [first_ok, first_path] = stash();
    clipboard().set_image(second);
    auto [second_ok, second_path] = stash();
    ASSERT_TRUE(first_ok && second_ok);
    EXPECT_EQ(first_path, (folder() / fmt::format("Clipboard-{}.png", kNow)).string());
    // Both stashes use the same fixed kNow, so the second name gets the "-1" suffix.
    EXPECT_EQ(second_path, (folder() / fmt::format("Clipboard-{}-1.png", kNow)).string());
    // Each file holds its own pixels, so the first file was not overwritten.
    EXPECT_EQ(decode_png(read_file(first_path.get<std::string>()))->pixels, first.pixels);
    EXPECT_EQ(decode_png(read_file(second_path.get<std::string>()))->pixels, second.pixels);
}

TEST_F(Capture, NewCaptureFileSkipsTakenNamesAndSymbolicLinks) {
    ASSERT_TRUE(capture_dir(test.app()));
    TempDir elsewhere;
    std::ofstream(folder() / "Shot-1.png") << "first";
    // A link to a missing file still counts as a taken name, so the write lands on "-2".
    std::filesystem::create_symlink(elsewhere / "planted", folder() / "Shot-1-1.png");
    auto written = write_new_capture_file(folder(), "Shot-1", "png", "third");
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*written, folder() / "Shot-1-2.png");
    EXPECT_EQ(read_file(folder() / "Shot-1.png"), "first");
    // The link's missing target is never created, so the write did not go through the link.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "planted"));
    EXPECT_EQ(read_file(*written), "third");
}

TEST_F(Capture, AnExistingFolderOfTheUserIsMadePrivateBeforeUse) {
    // Each mode is set with chmod so the umask does not change it; every one must come out as
    // 0700.
    for (mode_t mode : {0777u, 0755u, 0701u}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(folder());
        ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder().c_str(), mode), 0);
        ASSERT_TRUE(capture_dir(test.app()));
        EXPECT_EQ(mode_of(folder()), 0700u);
    }
}

// What another user could leave as "drag.png" in a folder open to them.
TEST_F(Capture, WhateverIsPlantedAsTheDragImageIsReplacedNeverOpened) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
    };
    const Case cases[] = {
        {"a named pipe", [](auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"a file also linked elsewhere",
         [&](auto& at) {
             std::ofstream(at) << "theirs";
             std::filesystem::create_hard_link(at, elsewhere / "theirs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder());
        ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
        // A folder open to everyone, where the replacement must still happen.
        ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
        const auto drag = folder() / "drag.png";
        c.plant(drag);

        // umask 0 makes the 0600 checked below depend on the code alone.
        const mode_t old_mask = ::umask(0);
        // Runs on its own thread so a writer that opens the pipe and blocks shows up as a timeout
        // instead of hanging the test.
        auto writing = std::async(std::launch::async, [&] { return write_drag_image(test.app()); });
        if (writing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Give the blocked writer a reader so the test can end.
            const int reader = ::open(drag.c_str(), O_RDONLY | O_NONBLOCK);
            writing.wait();
            ::close(reader);
            ::umask(old_mask);
            FAIL() << "writing the drag image blocked";
        }
        auto written = writing.get();
        ::umask(old_mask);
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(drag)));
        EXPECT_EQ(read_file(drag), drag_image_png());
        EXPECT_EQ(mode_of(drag), 0600u);
        // Exactly one entry remains, so no temporary file is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
    }
    // The other hard link still holds its text, so the file was replaced and not rewritten in
    // place.
    EXPECT_EQ(read_file(elsewhere / "theirs"), "theirs");
}

TEST_F(Capture, NewCaptureFilesArePrivate) {
    ASSERT_TRUE(test.start(false));
    clipboard().set_image(sample_image(1, 1, 3));
    const mode_t old_mask = ::umask(0);
    auto [ok, path] = stash();
    // The answer is a pair: first is success, second the path or the error.
    auto text = test.call("shelf-0", "stash_text", {{"text", "t"}, {"name", "n"}, {"ext", "txt"}});
    ::umask(old_mask);
    ASSERT_TRUE(ok) << path;
    ASSERT_TRUE(text.first) << text.second;
    EXPECT_EQ(mode_of(path.get<std::string>()), 0600u);
    EXPECT_EQ(mode_of(text.second.get<std::string>()), 0600u);
}

TEST(EncodePng, RefusesImagesWithoutPixelsOrWithTheWrongCount) {
    // An empty image and a 2 x 2 image with 15 bytes are refused; 2 x 2 x 4 = 16 bytes is
    // accepted.
    EXPECT_FALSE(encode_png(RgbaImage{0, 0, {}}));
    EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<uint8_t>(15)}));
    EXPECT_TRUE(encode_png(RgbaImage{2, 2, std::vector<uint8_t>(16)}));
}

}  // namespace
}  // namespace vt::testing

// The application icon files: present at every size the configuration and the icon theme
// name, embedded in the program, and drawn as its default window icon.
#include "config/app_icons.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/app_config.h"
#include "config/icon_source.h"
#include "tests/support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using vt::testing::read_file;

// Reads four bytes from at as one unsigned value, most significant first, so bytes 00 00 01 00
// give 256; the caller must keep at + 4 within the string.
uint32_t big_endian(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Reads length bytes, up to four, least significant first by walking from the last byte down, so
// the two bytes 10 00 give 16.
uint32_t little_endian(const std::string& bytes, size_t at, size_t length) {
    uint32_t value = 0;
    for (size_t i = length; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The width and height a PNG file's header gives; 0 x 0 for anything else.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
    // The width and height sit at offsets 16 and 20, in the IHDR chunk after the 8-byte signature,
    // so 24 bytes must be present before either is read.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    return {big_endian(bytes, 16), big_endian(bytes, 20)};
}

fs::path icon_file(const std::string& name) {
    // The configuration names its files from its own folder ("icons/…").
    return fs::path(VT_ICON_DIR).parent_path() / name;
}

TEST(AppIcons, EveryPngFileHasTheSizeItsNameGives) {
    struct Case {
        const char* name;
        uint32_t side;
    };
    // The configuration's files and the icon theme's usual sizes (its 256 is the 128 @2x).
    for (const Case& c :
         {Case{"icons/32x32.png", 32}, Case{"icons/48x48.png", 48}, Case{"icons/64x64.png", 64},
          Case{"icons/128x128.png", 128}, Case{"icons/128x128@2x.png", 256}}) {
        // png_size gives 0 x 0 for data that is not PNG, so a file in the wrong format fails here
        // as well as one of the wrong size.
        EXPECT_EQ(png_size(read_file(icon_file(c.name))), std::make_pair(c.side, c.side)) << c.name;
    }
    EXPECT_NE(read_file(icon_file("icons/icon.svg")).find("<svg"), std::string::npos);
}

TEST(AppIcons, TheContainersHoldPngImages) {
    const std::string ico = read_file(icon_file("icons/icon.ico"));
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(ico.compare(0, 4, std::string("\0\0\1\0", 4)), 0);
    // The image count is the two bytes at offset 4, after the header's reserved and type fields.
    const uint32_t count = little_endian(ico, 4, 2);
    EXPECT_GE(count, 4u);
    // Each directory entry is 16 bytes long after the 6-byte header, so entry 2 starts at byte 38;
    // the size guard stops before an entry that would run past the file.
    for (uint32_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
        const size_t entry = 6 + 16 * i;
        // An entry's first byte is the width, where 0 stands for 256; bytes 12 to 15 hold the
        // image's offset within the file.
        const uint32_t side = static_cast<unsigned char>(ico[entry]);
        const uint32_t at = little_endian(ico, entry + 12, 4);
        EXPECT_EQ(png_size(ico.substr(at)).first, side == 0 ? 256 : side) << "entry " << i;
    }

    const std::string icns = read_file(icon_file("icons/icon.icns"));
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.compare(0, 4, "icns"), 0);
    // The 4-byte big-endian length after the magic must equal the size of the whole file.
    EXPECT_EQ(big_endian(icns, 4), icns.size());
    size_t images = 0;
    // Each chunk is a 4-byte type and a 4-byte big-endian length that counts those 8 bytes, so
    // adding the length steps to the next chunk and the image data starts at at + 8.
    for (size_t at = 8; at + 8 <= icns.size(); at += big_endian(icns, at + 4), ++images) {
        EXPECT_NE(png_size(icns.substr(at + 8)).first, 0u) << icns.substr(at, 4);
    }
    EXPECT_GE(images, 4u);
}

TEST(AppIcons, TheConfigurationNamesFilesThatExistAndThePngOnesAreEmbedded) {
    // embedded_icon_file is called without the context, so the empty bundle only has to yield a
    // configuration.
    auto context = build_app_context(AssetBundle{});
    std::vector<std::string_view> pngs;
    for (const std::string& name : context->configuration.icon_files) {
        const std::string bytes = read_file(icon_file(name));
        EXPECT_FALSE(bytes.empty()) << name;
        if (name.ends_with(".png")) {
            EXPECT_EQ(embedded_icon_file(name), bytes) << name;
            pngs.push_back(*embedded_icon_file(name));
        }
    }
    // Three of the five configured names end in .png; the .icns and .ico containers are not
    // compared with embedded copies here.
    EXPECT_EQ(pngs.size(), 3u);
    // embedded_png_icons must return the same embedded views, in the order the configuration lists
    // the files.
    EXPECT_EQ(embedded_png_icons(context->configuration.icon_files), pngs);
}

TEST(AppIcons, TheDefaultWindowIconIsTheSmallestFileDrawn) {
    const auto& icon = default_window_icon();
    auto pixel = [&](size_t x, size_t y) {
        // Pixels take four bytes each, laid out row by row with kWindowIconSide pixels to a row;
        // the fourth byte is the alpha the corner check reads.
        const uint8_t* p = &icon[(y * kWindowIconSide + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // A transparent corner, the accent-coloured tile and the white arrow's stem.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(4, 16), (std::array<int, 4>{0x5B, 0x8D, 0xEF, 0xFF}));
    EXPECT_EQ(pixel(16, 10), (std::array<int, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace vt

/*
 * Checks the embedded page bundle against the page build's files on disk. PageBuild reads the
 * document and its script from VT_EMBEDDED_PAGE_DIR, and the fixture wraps embedded_assets() in a
 * BundleAssetProvider whose lookups are compared with those files. The tests cover the
 * perfect-hash slot of each key, exact byte round trips through Brotli, which paths find nothing,
 * the MIME types get serves, and the quoted 'sha256-…' script hash. The last test drives
 * brotli_decompress directly on damaged and empty streams.
 */
#include "config/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "config/embedded_page_source.h"
#include "tests/support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The files the page build produced, which the generator embedded.
struct PageBuild {
    std::string document;
    std::string script_key;
    std::string script;

    // Keeps the name and bytes of the last file the assets folder yields, with the same "/assets/"
    // prefix the table keys carry; the two-entry checks expect just one script there.
    static PageBuild read() {
        const fs::path dir = VT_EMBEDDED_PAGE_DIR;
        PageBuild build;
        build.document = read_file(dir / "index.html");
        for (const auto& item : fs::directory_iterator(dir / "assets")) {
            build.script_key = "/assets/" + item.path().filename().string();
            build.script = read_file(item.path());
        }
        return build;
    }
};

class EmbeddedPage : public ::testing::Test {
  protected:
    BundleAssetProvider provider{embedded_assets()};
    PageBuild build = PageBuild::read();
};

TEST_F(EmbeddedPage, EveryKeyIsFoundAtItsOwnEntry) {
    const EmbeddedAssetTable& table = provider.bundle().assets;
    ASSERT_EQ(table.entries.size(), 2u);
    ASSERT_FALSE(table.displacements.empty());
    for (std::size_t index = 0; index < table.entries.size(); ++index) {
        const std::string_view key = table.entries[index].key;
        // The position computed from the hash directly, not through find().
        const KeyHashes hashes = key_hashes(key, table.hash_key);
        // g picks the displacement pair modulo the number of pairs, and displaced_index turns that
        // pair with f1 and f2 into the slot, so a key placed anywhere but its own index fails both
        // this check and find.
        const Displacement pair = table.displacements[hashes.g % table.displacements.size()];
        EXPECT_EQ(displaced_index(hashes, pair, table.entries.size()), index) << key;
        // find must return a pointer into the table itself, not to a copy.
        EXPECT_EQ(table.find(key), &table.entries[index]) << key;
    }
}

TEST_F(EmbeddedPage, DocumentAndScriptRoundTripExactly) {
    auto document = provider.find_asset("/index.html");
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(*document, build.document);
    // The document refers to the script by the same key the table stores, so the page served from
    // these keys can load its script.
    EXPECT_NE(document->find("src=\"" + build.script_key + "\""), std::string::npos);

    auto script = provider.find_asset(build.script_key);
    ASSERT_TRUE(script.has_value());
    // Comparing sizes first gives a readable failure for a truncated script before the full byte
    // comparison.
    EXPECT_EQ(script->size(), build.script.size());
    EXPECT_TRUE(*script == build.script);
}

TEST_F(EmbeddedPage, EntriesAreTheTwoFilesCompressedInTableOrder) {
    auto entries = provider.asset_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, build.script_key);  // the script first, then the document
    EXPECT_EQ(entries[1].first, "/index.html");
    const EmbeddedAssetTable& table = provider.bundle().assets;
    std::map<std::string_view, const std::string*> files = {{build.script_key, &build.script},
                                                            {"/index.html", &build.document}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].first, table.entries[i].key);
        // Equal data pointers show asset_entries hands out views of the stored, still-compressed
        // bytes rather than copies.
        EXPECT_EQ(entries[i].second.data(), table.entries[i].stored.data());
        ASSERT_TRUE(files.contains(entries[i].first)) << entries[i].first;
        const std::string& content = *files.at(entries[i].first);
        // Each stored form is smaller than its file, so compression took effect.
        EXPECT_LT(entries[i].second.size(), content.size());
        EXPECT_TRUE(brotli_decompress(entries[i].second) == content);
        // Erasing each matched key makes a repeated key fail the contains check above, and the
        // empty map afterwards shows both files were seen.
        files.erase(entries[i].first);
    }
    EXPECT_TRUE(files.empty());
}

TEST_F(EmbeddedPage, PathsThatAreNotKeysFindNothing) {
    // Keys match byte for byte: a missing leading slash, a different case, a trailing or doubled
    // slash and the bare directory all miss, and "/" misses here although get maps it to the
    // document.
    for (std::string_view path : {"index.html", "/", "/assets/", "/INDEX.HTML", "/index.html/",
                                  "/favicon.ico", "", "/index.htm", "//index.html"}) {
        EXPECT_FALSE(provider.find_asset(path).has_value()) << path;
    }
    std::string upper_script = build.script_key;
    for (char& c : upper_script) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_FALSE(provider.find_asset(upper_script).has_value());
    EXPECT_FALSE(provider.find_asset(build.script_key + "/").has_value());
}

TEST_F(EmbeddedPage, ServedWithTheTypesWebViewsNeed) {
    struct Case {
        std::string path;
        std::string mime_type;
        const std::string* content;
    };
    // get serves "/" as the document as well as "/index.html", both as text/html, and the script
    // as text/javascript.
    const Case cases[] = {
        {"/", "text/html", &build.document},
        {"/index.html", "text/html", &build.document},
        {build.script_key, "text/javascript", &build.script},
    };
    for (const Case& c : cases) {
        auto asset = provider.get(c.path);
        ASSERT_TRUE(asset.has_value()) << c.path;
        EXPECT_EQ(asset->mime_type, c.mime_type) << c.path;
        EXPECT_TRUE(asset->bytes == *c.content) << c.path;
    }
    EXPECT_FALSE(provider.get("/assets/missing.js").has_value());
    // Without its leading slash the document is not found even through get.
    EXPECT_FALSE(provider.get("index.html").has_value());
}

TEST_F(EmbeddedPage, ScriptHashIsTheDigestOfTheServedScript) {
    ASSERT_GE(sodium_init(), 0);
    const auto& hashes = provider.bundle().global_script_hashes;
    ASSERT_EQ(hashes.size(), 1u);
    const std::string_view text = hashes[0].text;
    // 53 characters are 8 for "'sha256-", 44 of base64 for the 32-byte digest (eleven 4-character
    // groups, the last padded) and the closing quote.
    ASSERT_EQ(text.size(), 53u);
    ASSERT_TRUE(text.starts_with("'sha256-"));
    ASSERT_TRUE(text.ends_with("'"));
    EXPECT_EQ(hashes[0].kind, ScriptHash::Kind::script);

    // Cuts out only the base64 part between the prefix and the closing quote.
    const std::string base64(text.substr(8, 44));
    unsigned char decoded[crypto_hash_sha256_BYTES];
    std::size_t decoded_length = 0;
    ASSERT_EQ(sodium_base642bin(decoded, sizeof decoded, base64.data(), base64.size(), nullptr,
                                &decoded_length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(decoded_length, sizeof decoded);

    // The digest is taken over the decompressed script as served, not over the stored Brotli
    // bytes.
    auto script = provider.find_asset(build.script_key);
    ASSERT_TRUE(script.has_value());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script->data()),
                       script->size());
    EXPECT_EQ(std::memcmp(decoded, digest, sizeof digest), 0);
}

TEST_F(EmbeddedPage, EveryPageGetsJustTheGlobalScriptHash) {
    // With no per-page table, every path, an unknown page and the empty string included, falls
    // back to the global list.
    EXPECT_TRUE(provider.bundle().page_hashes.entries.empty());
    for (std::string_view page : {"/index.html", "/other.html", ""}) {
        auto hashes = provider.page_script_hashes(page);
        ASSERT_EQ(hashes.size(), 1u) << page;
        EXPECT_EQ(hashes[0].text, provider.bundle().global_script_hashes[0].text);
    }
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
    const AssetBundle bundle = embedded_assets();
    const std::string_view stored = bundle.assets.find("/index.html")->stored;
    ASSERT_TRUE(brotli_decompress(stored).has_value());
    // A stream cut short by one byte or followed by an extra byte is refused, as is empty input,
    // which is no complete stream.
    EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() - 1)).has_value());
    EXPECT_FALSE(brotli_decompress(std::string(stored) + "x").has_value());
    EXPECT_FALSE(brotli_decompress("").has_value());
    // A stream of no bytes is valid and gives an empty buffer.
    uint8_t empty_stream[16];
    std::size_t empty_size = sizeof empty_stream;
    // empty_size goes in as the buffer's capacity and comes back as the length of the encoded
    // stream for zero input bytes.
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                      BROTLI_DEFAULT_MODE, 0, nullptr, &empty_size, empty_stream));
    EXPECT_EQ(
        brotli_decompress(std::string_view(reinterpret_cast<char*>(empty_stream), empty_size)),
        std::string());
}

}  // namespace
}  // namespace vt

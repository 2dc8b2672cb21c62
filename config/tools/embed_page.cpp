// Build-time tool: compresses the page build's two files (the HTML document and its one
// module script under /assets/), hashes the script, finds a perfect-hash table for the
// two keys and writes the C++ source that defines `vt::embedded_assets()`.
//
//   vt_embed_page <page dir> <output .cpp>
//
// The output depends only on the input bytes: the brotli settings are fixed and the table
// search walks a fixed sequence of hash keys.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/perfect_hash.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSearchSeed = 0x76616e746f72656bULL;
constexpr uint32_t kKeysPerBucket = 5;

struct PageFile {
    std::string key;
    std::string content;
    std::string stored;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "vt_embed_page: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        die("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               content.size(), reinterpret_cast<const uint8_t*>(content.data()),
                               &size, reinterpret_cast<uint8_t*>(out.data()))) {
        die("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& script) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()),
                       script.size());
    char
        base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct Table {
    uint64_t hash_key = 0;
    std::vector<vt::Displacement> displacements;
    std::vector<std::size_t> key_at_entry;  // entry index -> key index
};

// Hash and displace: keys fall into buckets by g; the fullest buckets are placed first,
// each with the first displacement pair under which all its keys land on free entries.
std::optional<Table> try_hash_key(const std::vector<std::string>& keys, uint64_t hash_key) {
    const std::size_t n = keys.size();
    const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
    std::vector<vt::KeyHashes> hashes;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes.push_back(vt::key_hashes(keys[i], hash_key));
        buckets[hashes.back().g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t i = 0; i < bucket_count; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });
    Table table{hash_key, std::vector<vt::Displacement>(bucket_count), std::vector<std::size_t>(n)};
    std::vector<bool> taken(n, false);
    for (std::size_t bucket : order) {
        bool placed = false;
        for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<std::size_t> slots;
                bool fits = true;
                for (std::size_t key : buckets[bucket]) {
                    std::size_t slot = vt::displaced_index(hashes[key], {d1, d2}, n);
                    if (taken[slot] || std::ranges::find(slots, slot) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (fits) {
                    for (std::size_t i = 0; i < slots.size(); ++i) {
                        taken[slots[i]] = true;
                        table.key_at_entry[slots[i]] = buckets[bucket][i];
                    }
                    table.displacements[bucket] = {d1, d2};
                    placed = true;
                }
            }
        }
        if (!placed) {
            return std::nullopt;
        }
    }
    return table;
}

std::string escaped_bytes(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + bytes.size() / 20 * 4);
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column == 0) {
            out += "    \"";
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        if (++column == 24) {
            out += "\"\n";
            column = 0;
        }
    }
    if (column != 0) {
        out += "\"\n";
    }
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        die("usage: vt_embed_page <page dir> <output .cpp>");
    }
    if (sodium_init() < 0) {
        die("libsodium could not be initialised");
    }
    const fs::path page_dir = argv[1];
    const fs::path output = argv[2];

    // The page is exactly a document and one script bundle beside it in assets/: any
    // other file the build emitted would be missing from the program.
    std::error_code error;
    for (const auto& item : fs::directory_iterator(page_dir, error)) {
        const std::string name = item.path().filename().string();
        if (name != "index.html" && name != "assets") {
            die("the page build emitted " + item.path().string() + ", which is not embedded");
        }
    }
    std::vector<fs::path> scripts;
    for (const auto& item : fs::directory_iterator(page_dir / "assets", error)) {
        scripts.push_back(item.path());
    }
    if (error || scripts.size() != 1 || scripts[0].extension() != ".js") {
        die((page_dir / "assets").string() + " must hold exactly one .js file");
    }
    PageFile script{"/assets/" + scripts[0].filename().string(), read_file(scripts[0]), {}};
    PageFile document{"/index.html", read_file(page_dir / "index.html"), {}};
    if (document.content.find("src=\"" + script.key + "\"") == std::string::npos) {
        die("index.html does not load " + script.key);
    }
    script.stored = compress(script.content);
    document.stored = compress(document.content);
    const std::vector<PageFile*> files = {&script, &document};

    std::vector<std::string> keys;
    for (const PageFile* file : files) {
        keys.push_back(file->key);
    }
    // The table lists the files in the order of `files` (the script first, then the
    // document): a hash key is taken only when it puts every key at its own entry.
    auto in_file_order = [](const Table& found) {
        for (std::size_t entry = 0; entry < found.key_at_entry.size(); ++entry) {
            if (found.key_at_entry[entry] != entry) {
                return false;
            }
        }
        return true;
    };
    uint64_t state = kSearchSeed;
    std::optional<Table> table;
    for (int attempt = 0; attempt < 1000 && !table; ++attempt) {
        table = try_hash_key(keys, splitmix64(state));
        if (table && !in_file_order(*table)) {
            table.reset();
        }
    }
    if (!table) {
        die("no perfect-hash table found");
    }
    const uint64_t page_hashes_key = splitmix64(state);
    const std::vector<PageFile*>& entries = files;

    std::ostringstream out;
    out << "// Generated by vt_embed_page from the page build. Do not edit.\n\n"
        << "#include \"config/assets.h\"\n\nnamespace vt {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i]->key << ": " << entries[i]->content.size() << " bytes, "
            << entries[i]->stored.size() << " stored\n"
            << "constexpr char kStored" << i << "[] =\n"
            << escaped_bytes(entries[i]->stored) << "    ;\n\n";
    }
    out << "constexpr Displacement kDisplacements[] = {\n";
    for (const vt::Displacement& d : table->displacements) {
        out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    }
    out << "};\n\nconstexpr EmbeddedAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    {" << quoted(entries[i]->key) << ", std::string_view(kStored" << i << ", "
            << entries[i]->stored.size() << ")},\n";
    }
    out << "};\n\n"
        << "constexpr std::string_view kScriptHash = " << quoted(script_hash(script.content))
        << ";\n\n"
        << "}  // namespace\n\n"
        << "AssetBundle embedded_assets() {\n"
        << "    return AssetBundle{\n"
        << "        EmbeddedAssetTable{kDisplacements, kEntries, " << table->hash_key << "ULL},\n"
        << "        {ScriptHash{ScriptHash::Kind::script, kScriptHash}},\n"
        << "        PageScriptHashTable{{}, {}, " << page_hashes_key << "ULL},\n"
        << "    };\n}\n\n}  // namespace vt\n";

    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            die("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, output, error);
    if (error) {
        die("cannot write " + output.string() + ": " + error.message());
    }
    return 0;
}

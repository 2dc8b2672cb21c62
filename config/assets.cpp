/*
 * Serves the embedded page files. A request path is looked up by exact key in the perfect-hash
 * table, and its stored brotli stream is decoded anew on each request. The MIME type is picked
 * from the path's suffix. A page's script hashes are the bundle's global ones followed by the
 * page's own.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vt {

// Decodes into a buffer that starts at the input size, at least 64 bytes, and doubles whenever the
// decoder runs out of room. For example, a 100-byte stream of 1,000 bytes grows 100, 200, 400,
// 800, 1,600, then is cut to 1,000; the decoder is freed by its deleter on every return.
std::optional<std::string> brotli_decompress(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    std::string output;
    output.resize(std::max<std::size_t>(stored.size(), 64));
    std::size_t available_in = stored.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    std::size_t produced = 0;
    while (true) {
        std::size_t available_out = output.size() - produced;
        auto* next_out = reinterpret_cast<uint8_t*>(output.data() + produced);
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = output.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the stored data is not one stream.
            if (available_in != 0) {
                return std::nullopt;
            }
            output.resize(produced);
            return output;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            output.resize(output.size() * 2);
            continue;
        }
        // An error, or input that ends before the stream does.
        return std::nullopt;
    }
}

// Suffix checks are case-sensitive, so "/app.JS" gets application/octet-stream.
std::string_view asset_mime_type(std::string_view path) {
    if (path.ends_with(".html")) {
        return "text/html";
    }
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
        return "text/javascript";
    }
    if (path.ends_with(".css")) {
        return "text/css";
    }
    return "application/octet-stream";
}

// A missing key and a damaged stream both give nothing, so callers cannot tell them apart.
std::optional<std::string> BundleAssetProvider::find_asset(std::string_view path) const {
    const EmbeddedAsset* entry = bundle_.assets.find(path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return brotli_decompress(entry->stored);
}

std::vector<std::pair<std::string_view, std::string_view>> BundleAssetProvider::asset_entries()
    const {
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    for (const EmbeddedAsset& entry : bundle_.assets.entries) {
        entries.emplace_back(entry.key, entry.stored);
    }
    return entries;
}

// Copies the global hashes first, then appends the page's, so a page with no entry gets only the
// global ones.
std::vector<ScriptHash> BundleAssetProvider::page_script_hashes(std::string_view page_path) const {
    std::vector<ScriptHash> hashes = bundle_.global_script_hashes;
    if (const PageScriptHashes* page = bundle_.page_hashes.find(page_path)) {
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    }
    return hashes;
}

// The MIME type is chosen from the rewritten path, so "/" is served as text/html.
std::optional<Asset> BundleAssetProvider::get(std::string_view path) const {
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    auto bytes = find_asset(path);
    if (!bytes) {
        return std::nullopt;
    }
    return Asset{std::move(*bytes), std::string(asset_mime_type(path))};
}

}  // namespace vt

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/perfect_hash.h"
#include "platform/bridge.h"

namespace vt {

// One embedded page file: its request path ("/index.html") and its bytes as stored, one
// complete brotli stream. Both refer to static data.
struct EmbeddedAsset {
    std::string_view key;
    std::string_view stored;
};
using EmbeddedAssetTable = PerfectHashTable<EmbeddedAsset>;

// A content-security source for a script: "'sha256-<base64 digest>'".
struct ScriptHash {
    enum class Kind : uint8_t { script = 0 };
    Kind kind = Kind::script;
    std::string_view text;
};

// The hashes of one page's inline scripts.
struct PageScriptHashes {
    std::string_view key;
    std::span<const ScriptHash> hashes;
};
using PageScriptHashTable = PerfectHashTable<PageScriptHashes>;

// The page files built into the program, with the hash of the page's script.
struct AssetBundle {
    EmbeddedAssetTable assets;
    std::vector<ScriptHash> global_script_hashes;
    PageScriptHashTable page_hashes;
};

// The embedded page, generated at build time from the page build's output.
AssetBundle embedded_assets();

// Decompresses one brotli stream; nothing when the stream is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::string_view stored);

// The type a web view is told for an embedded file. Module scripts run only as
// "text/javascript".
std::string_view asset_mime_type(std::string_view path);

// Serves the bundle to the web views, decompressing on every request (no cache).
class BundleAssetProvider : public AssetProvider {
  public:
    explicit BundleAssetProvider(AssetBundle bundle) : bundle_(std::move(bundle)) {}

    // The decompressed file whose key equals `path` exactly.
    std::optional<std::string> find_asset(std::string_view path) const;
    // Every entry in table order, still compressed.
    std::vector<std::pair<std::string_view, std::string_view>> asset_entries() const;
    // The global script hashes, then those of the page's inline scripts.
    std::vector<ScriptHash> page_script_hashes(std::string_view page_path) const;

    // A web view's request: "/" is the document, everything else is looked up as is.
    std::optional<Asset> get(std::string_view path) const override;

    const AssetBundle& bundle() const { return bundle_; }

  private:
    AssetBundle bundle_;
};

}  // namespace vt

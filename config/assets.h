#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.h"

namespace vt {

// One embedded page file: its request path, its type and its bytes as stored.
struct EmbeddedAsset {
    std::string path;  // "/index.html", "/assets/index.js"
    std::string mime_type;
    std::string_view stored;  // compressed bytes, referred to and not copied
};

// The page files built into the program.
struct AssetBundle {
    std::vector<EmbeddedAsset> files;
};

// The embedded page, filled by the process entry.
AssetBundle embedded_assets();

// Serves the bundle to the web views, decompressing on request.
class BundleAssetProvider : public AssetProvider {
public:
    explicit BundleAssetProvider(AssetBundle bundle) : bundle_(std::move(bundle)) {}
    std::optional<Asset> get(std::string_view path) const override;
    const AssetBundle& bundle() const { return bundle_; }

private:
    AssetBundle bundle_;
};

}  // namespace vt

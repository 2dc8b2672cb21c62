#include "config/assets.h"

namespace vt {

AssetBundle embedded_assets() {
    static constexpr std::string_view kPage =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantorelk</title></head>"
        "<body></body></html>";
    return AssetBundle{{EmbeddedAsset{"/index.html", "text/html", kPage}}};
}

std::optional<Asset> BundleAssetProvider::get(std::string_view path) const {
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    for (const EmbeddedAsset& file : bundle_.files) {
        if (file.path == path) {
            return Asset{std::string(file.stored), file.mime_type};
        }
    }
    return std::nullopt;
}

}  // namespace vt

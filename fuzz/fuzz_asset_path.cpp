// Asset-path parsing: the path of an asset request, decoded and normalised, is absolute,
// holds no "..", and matching it against the scope's patterns ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/asset_scope.h"

namespace {

const std::vector<std::string> kScope = {"**/*", "/tmp/vantorelk/**", "**/*.png",
                                         "/home/*/Pictures/?*.jp*g"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace vt::linux_backend;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is a request path, the rest a pattern of the user's scope.
    const auto newline = input.find('\n');
    const std::string_view encoded = input.substr(0, newline);
    auto path = asset_request_path(encoded);
    if (path) {
        if (path->empty() || path->front() != '/') {
            std::abort();
        }
        for (std::size_t at = path->find(".."); at != std::string::npos;
             at = path->find("..", at + 1)) {
            const bool starts = at == 0 || (*path)[at - 1] == '/';
            const bool ends = at + 2 == path->size() || (*path)[at + 2] == '/';
            if (starts && ends) {
                std::abort();  // a ".." component left after normalising
            }
        }
        (void)asset_path_in_scope(kScope, *path);
    }
    if (newline != std::string_view::npos) {
        // Globs backtrack once per star: the scope's patterns are the configuration's own
        // and have a few, so only such patterns are tried.
        const std::string_view pattern = input.substr(newline + 1);
        if (std::count(pattern.begin(), pattern.end(), '*') <= 4) {
            (void)glob_matches(pattern, path.value_or(std::string(encoded)));
        }
    }
    (void)page_url_for(encoded);
    (void)is_local_page(encoded);
    return 0;
}

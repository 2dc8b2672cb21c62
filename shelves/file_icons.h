#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

inline constexpr std::size_t kIconCacheLimit = 512;
inline constexpr uint32_t kFileIconSize = 128;

// "path:<path>" for folders and ".app" paths, else "ext:<lower-case extension>".
std::string icon_cache_key(std::string_view path);

// "data:image/png;base64,<standard base64 of the bytes>".
std::string png_data_url(std::string_view png);

// The `file_icon` command's work, on the blocking pool: a PNG data URL, or null on every
// failure; the rendering runs on the main thread, the wait here for at most 2 s.
Result<Json> file_icon_command(App& app, const Json& args);

}  // namespace vt

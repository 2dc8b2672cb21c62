/*
 * Gives the page file icons as PNG data URLs, cached per folder or bundle path, or per extension.
 * file_icon_command turns the path into a cache key and answers from the app state's icon cache
 * when it can. Otherwise it posts the rendering to the main thread and waits up to kRenderWait on
 * a promise that the rendering fulfils, then base64-encodes the PNG and stores the URL. The cache
 * is locked once for the lookup and again for the insertion, never across the wait.
 */
#include "shelves/file_icons.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "core/app_state.h"
#include "platform/app.h"
#include "platform/common/command_args.h"

namespace vt {
namespace {

constexpr auto kRenderWait = std::chrono::seconds(2);

// The root locale, not the user's: under Turkish rules ".ICO" would become "ıco" and the
// same extension would be cached twice.
std::string lower_case(std::string_view text) {
    std::string lowered;
    // UTF-8 is read into ICU's UTF-16 string, lowered and written back: "ICO" gives "ico".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

// The last component that is neither empty nor "."; none for ".." or no component.
std::optional<std::string_view> file_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The `<=` visits the empty piece after a trailing slash. Traces: "a/b.txt/" gives "b.txt",
    // "a/./" gives "a", "x/.." gives none, and "" gives none.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        auto component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            last = component;
        }
        // After the last piece `end` equals the size, so `start` passes it and the loop stops.
        start = end + 1;
    }
    if (!last || *last == "..") {
        return std::nullopt;
    }
    return last;
}

std::optional<std::string> wait_for_file_icon(std::future<std::optional<std::string>> rendered) {
    // The deadline is taken when the wait starts.
    if (rendered.wait_for(kRenderWait) != std::future_status::ready) {
        return std::nullopt;
    }
    try {
        return rendered.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the renderer dropped its end without an answer
    }
}

}  // namespace

std::string icon_cache_key(std::string_view path) {
    std::string text(path);
    struct stat info {};
    // A text with a NUL names no file: the system call would see only its start.
    const bool folder = text.find('\0') == std::string::npos && ::stat(text.c_str(), &info) == 0 &&
                        S_ISDIR(info.st_mode);
    // Folders, including links to folders since stat follows links, and paths ending in ".app"
    // (case-sensitive) are keyed by their full path.
    if (folder || path.ends_with(".app")) {
        return "path:" + text;
    }
    auto name = file_name(path);
    if (!name) {
        return "ext:";
    }
    auto dot = name->rfind('.');
    // No dot, or only a leading one as in ".bashrc", gives the shared "ext:" key; "photo.JPG"
    // gives "ext:jpg".
    if (dot == std::string_view::npos || dot == 0) {
        return "ext:";
    }
    return "ext:" + lower_case(name->substr(dot + 1));
}

std::string png_data_url(std::string_view png) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
    // The encoded length counts a terminating NUL, so the later std::string construction stops
    // exactly at the end of the base64 text.
    std::vector<char> text(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), bytes, png.size(), sodium_base64_VARIANT_ORIGINAL);
    return "data:image/png;base64," + std::string(text.data());
}

Result<Json> file_icon_command(App& app, const Json& args) {
    auto path = CommandArgs("file_icon", args).string("path");
    if (!path) {
        return fail(path.error());
    }
    auto state = find_app_state(app);
    if (!state || path->find('\0') != std::string::npos) {
        return Json(nullptr);
    }
    const std::string key = icon_cache_key(*path);
    {
        auto cache = state->icon_cache.lock();
        if (!cache) {
            return Json(nullptr);
        }
        if (auto hit = (*cache)->find(key); hit != (*cache)->end()) {
            return Json(hit->second);
        }
    }

    // The promise is shared so that the posted closure can still set it after a timed-out wait has
    // returned here.
    auto sender = std::make_shared<std::promise<std::optional<std::string>>>();
    auto rendered = sender->get_future();
    auto posted = app.windows().post_to_main_thread([&app, sender, path = *path] {
        auto png = app.icons().render_png(path, kFileIconSize);
        // A failed render is sent as an empty value, which turns into a null answer and is not
        // cached.
        sender->set_value(png ? std::optional<std::string>(std::move(*png)) : std::nullopt);
    });
    if (!posted) {
        return Json(nullptr);
    }
    auto png = wait_for_file_icon(std::move(rendered));
    if (!png) {
        return Json(nullptr);
    }
    std::string url = png_data_url(*png);
    auto cache = state->icon_cache.lock();
    if (!cache) {
        return Json(nullptr);
    }
    // Once more than kIconCacheLimit entries are held, the whole cache is emptied before the
    // insert, so it holds at most kIconCacheLimit + 1 entries.
    if ((*cache)->size() > kIconCacheLimit) {
        (*cache)->clear();
    }
    (**cache)[key] = url;
    return Json(url);
}

}  // namespace vt

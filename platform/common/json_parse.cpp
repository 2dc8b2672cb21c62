#include "platform/common/json_parse.h"

#include <fmt/format.h>

namespace vt {

Result<Json> parse_json_limited(std::string_view text) {
    bool too_deep = false;
    // The parser itself does not recurse; the callback drops every container below the
    // limit, so the value built stays shallow whatever the text holds.
    Json::parser_callback_t limit_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonNesting) {
            too_deep = true;
        }
        return !too_deep;
    };
    Json parsed = Json::parse(text, limit_depth, /*allow_exceptions=*/false);
    if (too_deep) {
        return fail(ErrorKind::limit_exceeded,
                    fmt::format("nested deeper than {} levels", kMaxJsonNesting));
    }
    if (parsed.is_discarded()) {
        return fail(ErrorKind::invalid_input, kNotJsonText);
    }
    return parsed;
}

}  // namespace vt

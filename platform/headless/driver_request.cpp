/*
 * Turns one driver line into a DriverRequest without throwing. Parse failures and members of the
 * wrong type set error. A "control" member makes the line a control request, so window, command
 * and args are not read.
 */
#include "platform/headless/driver_request.h"

#include <limits>

#include "platform/common/json_parse.h"

namespace vt {
namespace {

// A text member, `fallback` when absent; none when present with another type.
std::optional<std::string> text_member(const Json& object, const char* key, std::string fallback) {
    auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    if (!found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

DriverRequest decode_driver_request(std::string_view line) {
    DriverRequest request;
    auto parsed = parse_json_limited(line);
    // A size or depth limit keeps its own text, giving "the request is " followed by that text;
    // other parse failures get the generic message below.
    if (!parsed && parsed.error().kind == ErrorKind::limit_exceeded) {
        request.error = "the request is " + parsed.error().text;
        return request;
    }
    if (!parsed || !parsed->is_object()) {
        request.error = "the request is not a JSON object";
        return request;
    }
    const Json& object = *parsed;
    if (auto id = object.find("id"); id != object.end()) {
        // id is copied whatever its type, so the answer can repeat it exactly.
        request.id = *id;
    }
    if (auto control = object.find("control"); control != object.end()) {
        request.control = control->is_string() ? control->get<std::string>() : "";
        if (auto code = object.find("code"); code != object.end() && code->is_number_integer()) {
            const auto value = code->get<int64_t>();
            // A code is kept only if it fits an int: 4294967296 is unsigned and above INT32_MAX,
            // so exit_code stays empty.
            if (code->is_number_unsigned() ? code->get<uint64_t>() <= INT32_MAX
                                           : value >= INT32_MIN && value <= INT32_MAX) {
                request.exit_code = static_cast<int>(value);
            }
        }
        // An "item" that is not text becomes "".
        request.tray_item = text_member(object, "item", "").value_or("");
        return request;
    }
    auto window = text_member(object, "window", "shelf-0");
    auto command = text_member(object, "command", "");
    if (!window || !command) {
        request.error =
            !window ? "the request's window is not a text" : "the request's command is not a text";
        return request;
    }
    request.window = std::move(*window);
    request.command = std::move(*command);
    // args is passed on whatever its JSON type; a missing args stays an empty object.
    if (auto args = object.find("args"); args != object.end()) {
        request.args = *args;
    }
    return request;
}

}  // namespace vt

/*
 * Reads typed values out of a command's JSON argument object, one key at a time. Each accessor
 * looks the key up with find, then checks its type. It builds a missing-key or wrong-type error
 * whose text names the key, the command and, through describe, the value actually found. Required
 * kinds fail on an absent key. Optional kinds return empty both for an absent key and for null.
 */
#include "platform/common/command_args.h"

#include <fmt/format.h>

namespace vt {
namespace {

// Words for the found value in a type error. Numbers print through dump, and strings keep their
// JSON quotes, so "abc" reads as string "abc" with the quotes. Any other type, such as binary,
// falls to the default.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            return fmt::format("string {}", value.dump());
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        default:
            return "raw bytes";
    }
}

// An integer literal from 0 to 2^64-1: parsed text gives an unsigned number, a value
// built in code may hold a non-negative signed one. A fraction or an exponent parses as
// a float and is refused.
std::optional<uint64_t> as_unsigned(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    // A negative signed value such as -1 gets no number, so the caller reports it as the wrong
    // type.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    return std::nullopt;
}

}  // namespace

const Json* CommandArgs::find(std::string_view key) const {
    // Arguments that are not an object (null, an array) behave as if they held no keys, so
    // required accessors report the key as missing rather than as the wrong type.
    if (!args_.is_object()) {
        return nullptr;
    }
    auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
}

std::unexpected<Error> CommandArgs::missing(std::string_view key) const {
    // Example: key "path" for command "open" gives "invalid args `path` for command `open`:
    // command open missing required key path".
    return fail(
        ErrorKind::invalid_input,
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                    command_, command_, key));
}

std::unexpected<Error> CommandArgs::invalid(std::string_view key, std::string_view expected,
                                            const Json& found) const {
    return fail(ErrorKind::invalid_input,
                fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}",
                            key, command_, describe(found), expected));
}

// A present null is not treated as missing here: it fails as "invalid type: null, expected a
// string".
Result<std::string> CommandArgs::string(std::string_view key) const {
    const Json* value = find(key);
    if (!value) {
        return missing(key);
    }
    if (!value->is_string()) {
        return invalid(key, "a string", *value);
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    const Json* value = find(key);
    // Absent and null give the same empty result; any other non-string value is still an error.
    if (!value || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return invalid(key, "a string", *value);
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    const Json* value = find(key);
    if (!value) {
        return missing(key);
    }
    if (!value->is_boolean()) {
        return invalid(key, "a boolean", *value);
    }
    return value->get<bool>();
}

Result<uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
    const Json* value = find(key);
    if (!value) {
        return missing(key);
    }
    // 3.0 and 1e3 are floats and are refused, as is -1. For example, -1 yields "invalid type:
    // integer `-1`, expected u64".
    auto number = as_unsigned(*value);
    if (!number) {
        return invalid(key, "u64", *value);
    }
    return *number;
}

Result<std::optional<uint64_t>> CommandArgs::optional_unsigned_integer(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) {
        return std::optional<uint64_t>();
    }
    auto number = as_unsigned(*value);
    if (!number) {
        return invalid(key, "u64", *value);
    }
    return std::optional<uint64_t>(*number);
}

// An empty array gives an empty list. The first non-string element fails the whole list, and the
// error describes that element with "expected a string".
Result<std::vector<std::string>> CommandArgs::string_list(std::string_view key) const {
    const Json* value = find(key);
    if (!value) {
        return missing(key);
    }
    if (!value->is_array()) {
        return invalid(key, "a sequence", *value);
    }
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const Json& item : *value) {
        if (!item.is_string()) {
            return invalid(key, "a string", item);
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

// Returns a copy of the member. A present null comes back as null rather than as a missing key.
Result<Json> CommandArgs::any(std::string_view key) const {
    const Json* value = find(key);
    if (!value) {
        return missing(key);
    }
    return *value;
}

}  // namespace vt

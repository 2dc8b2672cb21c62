/*
 * Checks that parse_json_limited accepts values nested up to 64 levels and refuses deeper ones,
 * truncated text and empty input, each with a fixed message and an ErrorKind. When input is
 * accepted, the result must equal what Json::parse gives for the same text.
 */
#include "platform/common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// Builds depth opening brackets followed by depth closing ones. For example, depth 3 gives
// "[[[]]]", an array nested exactly depth levels.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// One table row. An empty error means the text must parse; otherwise both the message and the kind
// are checked.
struct ParseCase {
    std::string name;
    std::string text;
    std::optional<std::string> error;
    ErrorKind kind = ErrorKind::other;  // what callers decide on, with an error
};

constexpr auto kTooDeep = ErrorKind::limit_exceeded;
constexpr auto kBad = ErrorKind::invalid_input;

TEST(ParseJsonLimited, RefusesNestingDeeperThanTheLimitBeforeBuildingIt) {
    const ParseCase cases[] = {
        {"flat_object", R"({"a": 1})", std::nullopt},
        {"at_the_limit", nested_arrays(64), std::nullopt},
        {"one_deeper", nested_arrays(65), "nested deeper than 64 levels", kTooDeep},
        {"objects_one_deeper", std::string(64, '[') + R"({"a": 1})" + std::string(64, ']'),
         "nested deeper than 64 levels", kTooDeep},
        {"a_hundred_thousand_deep", nested_arrays(100000), "nested deeper than 64 levels",
         kTooDeep},
        {"unclosed_and_deep", std::string(100000, '['), "nested deeper than 64 levels", kTooDeep},
        {"brackets_in_a_string", "\"" + std::string(1000, '[') + "\"", std::nullopt},
        {"truncated", R"({"a": )", "not valid JSON", kBad},
        {"empty", "", "not valid JSON", kBad},
    };
    // The unclosed 100000-deep row fails as too deep rather than as invalid. The depth check
    // therefore fires while reading, before the missing end is found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json_limited(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().text, *c.error);
            EXPECT_EQ(parsed.error().kind, c.kind);
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
            // Comparing with Json::parse shows the limited parser builds the same value, not
            // merely that it succeeds.
            EXPECT_EQ(*parsed, Json::parse(c.text));
        }
    }
}

}  // namespace
}  // namespace vt

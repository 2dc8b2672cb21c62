#include "platform/common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<std::string> error;
};

TEST(ParseJsonLimited, RefusesNestingDeeperThanTheLimitBeforeBuildingIt) {
    const ParseCase cases[] = {
        {"flat_object", R"({"a": 1})", std::nullopt},
        {"at_the_limit", nested_arrays(64), std::nullopt},
        {"one_deeper", nested_arrays(65), "nested deeper than 64 levels"},
        {"objects_one_deeper", std::string(64, '[') + R"({"a": 1})" + std::string(64, ']'),
         "nested deeper than 64 levels"},
        {"a_hundred_thousand_deep", nested_arrays(100000), "nested deeper than 64 levels"},
        {"unclosed_and_deep", std::string(100000, '['), "nested deeper than 64 levels"},
        {"brackets_in_a_string", "\"" + std::string(1000, '[') + "\"", std::nullopt},
        {"truncated", R"({"a": )", "not valid JSON"},
        {"empty", "", "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json_limited(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().text, *c.error);
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
            EXPECT_EQ(*parsed, Json::parse(c.text));
        }
    }
}

}  // namespace
}  // namespace vt

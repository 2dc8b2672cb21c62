#include "platform/common/utf8.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vt {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct LossyCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// Printed by its name, so test listings read as the table does.
void PrintTo(const LossyCase& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
    EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().text);
    EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    ::testing::Values(
        LossyCase{"valid", "/tmp/caf\xC3\xA9 \xF0\x9F\x98\x80",
                  "/tmp/caf\xC3\xA9 \xF0\x9F\x98\x80"},
        LossyCase{"lone_byte", "/tmp/\xFFx", std::string("/tmp/") + kReplacement + "x"},
        // A truncated sequence is one replacement, then the next character.
        LossyCase{"truncated", "a\xE2\x82z", std::string("a") + kReplacement + "z"},
        LossyCase{"truncated_at_end", "a\xF0\x9F\x98", std::string("a") + kReplacement},
        LossyCase{"overlong", "\xC0\xAF", std::string(kReplacement) + kReplacement},
        // A surrogate's lead cannot start a sequence with that second byte: three.
        LossyCase{"surrogate", "\xED\xA0\x80",
                  std::string(kReplacement) + kReplacement + kReplacement},
        LossyCase{"above_unicode", "\xF4\x90\x80\x80",
                  std::string(kReplacement) + kReplacement + kReplacement + kReplacement}),
    [](const auto& info) { return vt::testing::sanitized(info.param.name); });

}  // namespace
}  // namespace vt

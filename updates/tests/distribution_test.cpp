// The distribution policy: which JSON forms of the "distribution" section are read, the
// two error texts, and the update item's text per mode.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_names.h"
#include "updates/distribution.h"

namespace vt {
namespace {

// One row of the table: JSON text parsed as the whole section, and the mode expected from it.
struct PolicyCase {
    const char* title;
    const char* section;                     // JSON text
    std::optional<UpdateDelivery> delivery;  // none: invalid
};

// Printed by its name, so test listings read as the table does.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.title;
}

class DistributionPolicy : public ::testing::TestWithParam<PolicyCase> {};

// Each row passes a parsed section, never a null pointer, so kPolicyInvalid is the only error a
// row can expect; the missing case is tested on its own below.
TEST_P(DistributionPolicy, ReadsOnlyTheAcceptedForms) {
    const PolicyCase& c = GetParam();
    const Json section = Json::parse(c.section);
    auto config = read_distribution_config(&section);
    if (c.delivery) {
        // If a row expected to read fails, the error text is printed with the failure.
        ASSERT_TRUE(config) << config.error().text;
        EXPECT_EQ(config->updates, *c.delivery);
    } else {
        ASSERT_FALSE(config);
        // Nothing of what was wrong is passed on.
        EXPECT_EQ(config.error().text, kPolicyInvalid);
    }
}

// Short names keep each row of the table on one line.
constexpr auto kManual = UpdateDelivery::manual_portal;
constexpr auto kSigned = UpdateDelivery::signed_feed;

// Accepted forms (a name string or a one-key object with a null value, under "updates" or as an
// array's only element) sit beside near misses: other values for the mode key, empty or two-key
// mode objects, unknown names, extra or absent section keys, arrays of zero or two, altered
// spellings, and sections that are no container at all, such as the bare string "signed-feed" at
// top level.
INSTANTIATE_TEST_SUITE_P(
    Table, DistributionPolicy,
    ::testing::Values(
        PolicyCase{"Shipped", R"({"updates":"manual-portal"})", kManual},
        PolicyCase{"SignedFeed", R"({"updates":"signed-feed"})", kSigned},
        PolicyCase{"ModeAsKeyWithNull", R"({"updates":{"signed-feed":null}})", kSigned},
        PolicyCase{"ManualAsKeyWithNull", R"({"updates":{"manual-portal":null}})", kManual},
        PolicyCase{"ModeKeyWithTrue", R"({"updates":{"signed-feed":true}})", std::nullopt},
        PolicyCase{"ModeKeyWithEmptyObject", R"({"updates":{"signed-feed":{}}})", std::nullopt},
        PolicyCase{"EmptyModeObject", R"({"updates":{}})", std::nullopt},
        PolicyCase{"TwoModeKeys", R"({"updates":{"signed-feed":null,"manual-portal":null}})",
                   std::nullopt},
        PolicyCase{"UnknownModeKey", R"({"updates":{"nightly":null}})", std::nullopt},
        PolicyCase{"BareString", R"("signed-feed")", std::nullopt},
        PolicyCase{"ArrayOfOne", R"(["manual-portal"])", kManual},
        PolicyCase{"ArrayOfOneObject", R"([{"signed-feed":null}])", kSigned},
        PolicyCase{"EmptyArray", R"([])", std::nullopt},
        PolicyCase{"ArrayOfTwo", R"(["manual-portal","signed-feed"])", std::nullopt},
        PolicyCase{"OtherCapitals", R"({"updates":"Manual-Portal"})", std::nullopt},
        PolicyCase{"Underscore", R"({"updates":"signed_feed"})", std::nullopt},
        PolicyCase{"TrailingSpace", R"({"updates":"signed-feed "})", std::nullopt},
        PolicyCase{"SecondKey", R"({"updates":"manual-portal","channel":"beta"})", std::nullopt},
        PolicyCase{"NoUpdatesKey", R"({"channel":"manual-portal"})", std::nullopt},
        PolicyCase{"EmptyObject", R"({})", std::nullopt},
        PolicyCase{"UpdatesNumber", R"({"updates":1})", std::nullopt},
        PolicyCase{"UpdatesNull", R"({"updates":null})", std::nullopt},
        PolicyCase{"Null", R"(null)", std::nullopt}, PolicyCase{"Boolean", R"(true)", std::nullopt},
        PolicyCase{"Number", R"(0)", std::nullopt}),
    [](const auto& info) { return vt::testing::sanitized(info.param.title); });

// A null section pointer, the form an absent section takes, gives the missing error rather than
// the invalid one.
TEST(DistributionPolicy, NoSectionIsMissing) {
    auto config = read_distribution_config(nullptr);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text, "The app's update delivery policy is missing");
}

TEST(DistributionPolicy, BothErrorTextsAre43Bytes) {
    EXPECT_EQ(std::string(kPolicyMissing).size(), 43u);
    EXPECT_EQ(std::string(kPolicyInvalid), "The app's update delivery policy is invalid");
    EXPECT_EQ(std::string(kPolicyInvalid).size(), 43u);
}

TEST(DistributionPolicy, UpdateItemTextPerMode) {
    EXPECT_EQ(update_menu_text(UpdateDelivery::manual_portal), "Downloads & Updates\u2026");
    EXPECT_EQ(update_menu_text(UpdateDelivery::signed_feed), "Check for Updates\u2026");
    // One ellipsis character, not three full stops.
    EXPECT_EQ(update_menu_text(UpdateDelivery::manual_portal).size(), 22u);
    // The ellipsis U+2026 is three bytes in UTF-8: "Check for Updates" is 17 bytes plus 3 for 20,
    // "Downloads & Updates" 19 plus 3 for 22.
    EXPECT_EQ(update_menu_text(UpdateDelivery::signed_feed).size(), 20u);
}

}  // namespace
}  // namespace vt

// The shared state: initial values, the unusable mark of its locks, and the settings
// readers over the store.
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <thread>

#include "core/app_state.h"
#include "core/settings.h"
#include "tests/support/case_names.h"
#include "tests/support/test_app.h"

namespace vt {
namespace {

using testing::TestApp;

// The guard's destructor sees more uncaught exceptions than when it locked, so it sets the mark,
// and the inserted value can never be reached again.
TEST(LockedValue, AHolderThatFailsMidwayMarksItUnusableForGood) {
    Locked<std::set<std::string>> shelves;
    try {
        auto held = shelves.lock();
        (*held)->insert("shelf-1");
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(shelves.unusable());
    EXPECT_FALSE(shelves.lock().has_value());
    // Another thread does not get it either.
    bool other_got_it = true;
    // The mark is atomic and read under the mutex, so a fresh thread sees it too.
    std::thread([&] { other_got_it = shelves.lock().has_value(); }).join();
    EXPECT_FALSE(other_got_it);
}

// Caught inside the section, the exception is gone by the time the guard is destroyed, so the
// counts match and no mark is set.
TEST(LockedValue, AnExceptionCaughtInsideTheSectionLeavesItUsable) {
    Locked<int> value;
    {
        auto held = value.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
        **held = 3;
    }
    EXPECT_FALSE(value.unusable());
    EXPECT_EQ(**value.lock(), 3);
}

// A value in "settings.json", or none for an absent key.
struct SettingCase {
    const char* name;
    std::optional<Json> stored;
    bool persist_shelves;
    double width;
};

// Printed by its name, so test listings read as the table does.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsReaders : public ::testing::TestWithParam<SettingCase> {};

// One stored value goes under both keys, so each row checks the boolean, number and raw readers
// together.
TEST_P(SettingsReaders, ReadOnlyTheKindsTheyExpect) {
    const SettingCase& c = GetParam();
    TestApp test;
    auto store = test.app().stores().open(kSettingsStore);
    // Stopping here keeps a failed open from dereferencing an empty store below.
    ASSERT_TRUE(store);
    if (c.stored) {
        (*store)->set("persistShelves", *c.stored);
        (*store)->set("shelfWidth", *c.stored);
    }
    EXPECT_EQ(read_persist_shelves(test.app()), c.persist_shelves);
    EXPECT_DOUBLE_EQ(read_setting_number(test.app(), "shelfWidth", 340), c.width);
    // read_setting hands back the stored value, whatever its kind.
    EXPECT_EQ(read_setting(test.app(), "shelfWidth"), c.stored);
}

// largest_unsigned expects 2^64 because the nearest double to 18446744073709551615 is
// 18446744073709551616; numeric_string and array keep the 340 default, and only JSON true turns
// persistShelves on.
INSTANTIATE_TEST_SUITE_P(Values, SettingsReaders,
                         ::testing::Values(SettingCase{"absent", std::nullopt, false, 340},
                                           SettingCase{"json_true", Json(true), true, 340},
                                           SettingCase{"json_false", Json(false), false, 340},
                                           SettingCase{"string_true", Json("true"), false, 340},
                                           SettingCase{"null", Json(nullptr), false, 340},
                                           SettingCase{"one", Json(1), false, 1},
                                           SettingCase{"integer", Json(400), false, 400},
                                           SettingCase{"fraction", Json(400.7), false, 400.7},
                                           SettingCase{"negative", Json(-5), false, -5},
                                           SettingCase{"largest_unsigned",
                                                       Json(18446744073709551615ull), false,
                                                       18446744073709551616.0},
                                           SettingCase{"numeric_string", Json("400"), false, 340},
                                           SettingCase{"array", Json::array({400}), false, 340}),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

// Readers see a value set in the open store while no settings file has been written yet.
TEST(SettingsReaders, SeeAPageWriteBeforeItIsSaved) {
    TestApp test;
    auto store = test.app().stores().open(kSettingsStore);
    (*store)->set("alwaysOnTop", false);
    EXPECT_FALSE(read_setting_bool(test.app(), "alwaysOnTop", true));
    EXPECT_FALSE(std::filesystem::exists(test.data() / kSettingsStore));
}

// The injected fault makes every open of the settings store fail, so each reader returns its
// default.
TEST(SettingsReaders, FallBackWhenTheStoreCannotBeOpened) {
    TestApp test;
    test.faults().fail_always(Fault::store_open, "no data folder", kSettingsStore);
    EXPECT_EQ(read_setting(test.app(), "hotkey"), std::nullopt);
    EXPECT_FALSE(read_persist_shelves(test.app()));
    EXPECT_DOUBLE_EQ(read_setting_number(test.app(), "shelfHeight", 260), 260);
}

// A truncated JSON file must not surface as a value: read_setting gives none for hotkey.
TEST(SettingsReaders, ADamagedFileOpensEmpty) {
    TestApp test;
    std::filesystem::create_directories(test.data());
    std::ofstream(test.data() / kSettingsStore) << "[1, 2";
    EXPECT_EQ(read_setting(test.app(), "hotkey"), std::nullopt);
}

}  // namespace
}  // namespace vt

/*
 * Tests for saving a shelf's state and bringing saved shelves back at start. A save writes the
 * page's items plus the window position and size, and only when "persistShelves" is JSON true and
 * the label is not forgotten. Restoring builds windows from the store's "shelf-" keys and moves
 * next_shelf_index past the highest number. Setting up the shelf windows runs the restore, then
 * sizes, places and flags the first shelf. The fixture reads entries from the in-memory store and
 * counts store opens to prove when the store is not touched.
 */
#include "shelves/shelf_persistence.h"

#include <gtest/gtest.h>

#include "shelves/shelf_commands.h"
#include "shelves/shelf_windows.h"
#include "shelves/startup_windows.h"
#include "shelves/tests/shelves_fixture.h"

namespace vt::testing {
namespace {

class ShelfPersistence : public ShelvesTest {
  protected:
    // Dereferences the lookup directly, so it expects the label to be in the store.
    Json saved(const std::string& label) { return *store(kShelvesStore).get(label); }
    // Number of times the shelves store has been opened. An unchanged count shows a call never
    // reached the store.
    std::size_t shelves_opened() { return faults().calls(Fault::store_open, kShelvesStore); }
    Json items() { return Json::array({{{"id", "a"}, {"path", "/tmp/a"}, {"kind", "file"}}}); }
};

TEST_F(ShelfPersistence, SavesItemsUnchangedWithTheWindowsGeometry) {
    set_setting("persistShelves", true);
    // The negative y is stored as given.
    add_window("shelf-3", {412, -96}, {680, 520});
    ASSERT_TRUE(save_shelf_state(app(), "shelf-3", items()));
    EXPECT_EQ(saved("shelf-3").dump(),
              Json({{"items", items()}, {"pos", {412, -96}}, {"size", {680, 520}}}).dump());
    // Members come out in the order items, pos, size.
    const Json entry = saved("shelf-3");
    std::vector<std::string> keys;
    for (const auto& member : entry.items()) {
        keys.push_back(member.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "pos", "size"}));

    // Whatever the page sends is stored as such.
    ASSERT_TRUE(save_shelf_state(app(), "shelf-3", Json("not a list")));
    EXPECT_EQ(saved("shelf-3")["items"], Json("not a list"));
}

TEST_F(ShelfPersistence, FailedQueriesAndMissingWindowsLeaveMembersOut) {
    set_setting("persistShelves", true);
    add_window("shelf-1", {10, 20}, {300, 200});
    // A failed position query leaves "pos" out and a failed size query leaves "size" out. The rest
    // of the entry is still saved.
    faults().fail_once(Fault::outer_position, "unknown", "shelf-1");
    ASSERT_TRUE(save_shelf_state(app(), "shelf-1", items()));
    EXPECT_EQ(saved("shelf-1"), Json({{"items", items()}, {"size", {300, 200}}}));

    faults().fail_once(Fault::inner_size, "unknown", "shelf-1");
    ASSERT_TRUE(save_shelf_state(app(), "shelf-1", items()));
    EXPECT_EQ(saved("shelf-1"), Json({{"items", items()}, {"pos", {10, 20}}}));

    // shelf-9 has no window, so only its items are saved.
    ASSERT_TRUE(save_shelf_state(app(), "shelf-9", items()));
    EXPECT_EQ(saved("shelf-9"), Json({{"items", items()}}));
}

TEST_F(ShelfPersistence, NothingIsWrittenUnlessPersistShelvesIsJsonTrue) {
    add_window("shelf-1", {0, 0}, {300, 200});
    // The first value leaves the setting unset. false, the string "true" and 1 all count as off,
    // and each save still answers JSON null.
    for (Json value : {Json(), Json(false), Json("true"), Json(1)}) {
        if (!value.is_null()) {
            set_setting("persistShelves", value);
        }
        EXPECT_EQ(save_shelf_state_command(app(), {{"label", "shelf-1"}, {"items", items()}}),
                  Json(nullptr))
            << value.dump();
    }
    EXPECT_EQ(shelves_opened(), 0u);
    EXPECT_FALSE(std::filesystem::exists(root_ / "data" / kShelvesStore));
}

TEST_F(ShelfPersistence, AForgottenShelfIsNotSaved) {
    set_setting("persistShelves", true);
    (*state().forgotten_shelves.lock())->insert("shelf-2");
    // Saving a forgotten label succeeds without even opening the store.
    ASSERT_TRUE(save_shelf_state(app(), "shelf-2", items()));
    EXPECT_EQ(shelves_opened(), 0u);
    ASSERT_TRUE(save_shelf_state(app(), "shelf-1", items()));
    EXPECT_FALSE(store(kShelvesStore).has("shelf-2"));

    make_unusable(state().forgotten_shelves);
    // An unusable forgotten set makes every save fail with this text.
    EXPECT_EQ(save_shelf_state(app(), "shelf-1", items()).error().text,
              "shelf state is unavailable");
}

TEST_F(ShelfPersistence, StoreFailuresAreTheCommandsMessage) {
    set_setting("persistShelves", true);
    faults().fail_once(Fault::store_open, "disk gone", kShelvesStore);
    EXPECT_EQ(save_shelf_state(app(), "shelf-1", items()).error().text, "disk gone");
    faults().fail_once(Fault::store_save, "disk full", kShelvesStore);
    // The save failure also reaches the command's answer unchanged.
    EXPECT_EQ(
        save_shelf_state_command(app(), {{"label", "shelf-1"}, {"items", items()}}).error().text,
        "disk full");
    // The entry is set all the same and reaches the file with a later save.
    EXPECT_TRUE(store(kShelvesStore).has("shelf-1"));
}

TEST_F(ShelfPersistence, CommandArgumentsAreDecodedInOrder) {
    // The label is checked before the items: this call has items but no label, and the error names
    // "label".
    auto missing_label = save_shelf_state_command(app(), {{"items", 1}});
    ASSERT_FALSE(missing_label);
    EXPECT_NE(missing_label.error().text.find("label"), std::string::npos);
    auto missing_items = save_shelf_state_command(app(), {{"label", "shelf-1"}});
    ASSERT_FALSE(missing_items);
    EXPECT_NE(missing_items.error().text.find("items"), std::string::npos);
}

TEST_F(ShelfPersistence, SavedShelvesComeBackAtTheNextStart) {
    set_setting("persistShelves", true);
    set_setting("radius", 9);
    // The trailing false adds shelf-0 hidden; the same call later adds the first shelf the same
    // way.
    add_window("shelf-0", {0, 0}, {340, 260}, false);
    add_window("shelf-2", {100, 120}, {400, 300});
    add_window("shelf-9", {900, 500}, {500, 350});
    add_window("shelf-5", {0, 0}, {300, 200});
    (*state().forgotten_shelves.lock())->insert("shelf-5");
    for (const char* label : {"shelf-2", "shelf-9", "shelf-5"}) {
        ASSERT_TRUE(save_shelf_state(app(), label, items()));
    }
    // A key not starting with "shelf-" is stored to show it is never restored.
    store(kShelvesStore).set("notes", Json::object());
    ASSERT_TRUE(store(kShelvesStore).save());
    ASSERT_TRUE(store(kSettingsStore).save());

    // A new run over the same data folder.
    const auto data = root_ / "data";
    // The old App is dropped before a new platform and App are made over the same data folder,
    // with a fresh AppState.
    app_.reset();
    HeadlessOptions options;
    options.data_dir = data;
    options.temp_dir = root_ / "tmp";
    platform_ = make_headless_platform(std::move(options));
    app_ = std::make_unique<App>(platform_.services, nullptr);
    state_ = std::make_shared<AppState>(root_ / "tmp" / "drag.png");
    app_->state().manage(state_);
    add_window("shelf-0", {0, 0}, {340, 260}, false);

    setup_shelf_windows(app());
    // The entries restored here do not include shelf-0, and its hidden window is gone after setup.
    EXPECT_FALSE(desktop().has_window("shelf-0"));  // closed: restored without it
    EXPECT_FALSE(desktop().has_window("shelf-5"));
    EXPECT_FALSE(desktop().has_window("notes"));
    auto two = desktop().window("shelf-2");
    auto nine = desktop().window("shelf-9");
    ASSERT_TRUE(two && nine);
    EXPECT_TRUE(two->visible && nine->visible);
    EXPECT_EQ(two->outer_position, (PhysicalPosition{100, 120}));
    EXPECT_EQ(two->inner_size, (PhysicalSize{400, 300}));
    EXPECT_EQ(nine->outer_position, (PhysicalPosition{900, 500}));
    EXPECT_EQ(nine->inner_size, (PhysicalSize{500, 350}));
    // The saved "radius" of 9 is applied as a single backdrop radius.
    EXPECT_EQ(two->backdrop_radii, std::vector<double>{9});
    // The highest restored number is 9, so the next new shelf is shelf-10.
    EXPECT_EQ(open_new_shelf(app()), "shelf-10");
}

// One restore case: keys put in the store, expected restored count, whether shelf-0 counts as
// restored, next index expected afterwards, and window labels expected afterwards.
struct RestoreCase {
    const char* what;
    std::vector<std::string> keys;
    uint64_t restored;
    bool first;
    uint32_t next_index;
    std::vector<std::string> windows;  // afterwards, sorted
};

TEST_F(ShelfPersistence, RestoreRules) {
    // The expected results: an empty store restores nothing and the next index is 1. shelf-4 alone
    // sets the next index to 5. "shelf-x", "shelf-" and "shelf-+7" are each restored as windows
    // while "notes" is not, and "+7" counts as 7, giving 8. shelf-4294967295 is the largest 32-bit
    // value, so the next index wraps to 0.
    const RestoreCase cases[] = {
        {"empty store", {}, 0, false, 1, {"shelf-0"}},
        {"only shelf-0", {"shelf-0"}, 1, true, 1, {"shelf-0"}},
        {"shelf-4 only", {"shelf-4"}, 1, false, 5, {"shelf-0", "shelf-4"}},
        {"odd keys",
         {"shelf-x", "shelf-", "shelf-+7", "notes"},
         3,
         false,
         8,
         {"shelf-", "shelf-+7", "shelf-0", "shelf-x"}},
        {"top of the range", {"shelf-4294967295"}, 1, false, 0, {"shelf-0", "shelf-4294967295"}},
    };
    for (const RestoreCase& c : cases) {
        // The fixture is rebuilt for each case so no store, window or index carries over.
        build({});
        add_window("shelf-0", {0, 0}, {340, 260}, false);
        for (const auto& key : c.keys) {
            store(kShelvesStore).set(key, {{"items", Json::array()}});
        }
        RestoredShelves restored = restore_saved_shelves(app());
        EXPECT_EQ(restored.restored_count, c.restored) << c.what;
        EXPECT_EQ(restored.first_shelf_restored, c.first) << c.what;
        EXPECT_EQ(state().next_shelf_index.load(), c.next_index) << c.what;
        auto labels = desktop().window_labels();
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(labels, c.windows) << c.what;
        if (c.first) {
            EXPECT_TRUE(desktop().window("shelf-0")->visible) << c.what;
        }
    }
}

TEST_F(ShelfPersistence, AWindowThatCannotBeBuiltIsPassedOverButItsNumberCounts) {
    store(kShelvesStore).set("shelf-3", {{"items", Json::array()}});
    store(kShelvesStore).set("shelf-12", {{"items", Json::array()}});
    // Every build of shelf-12 fails. Its window is not counted, but its number still raises the
    // next index to 13.
    faults().fail_always(Fault::create_window, "no display", "shelf-12");
    RestoredShelves restored = restore_saved_shelves(app());
    EXPECT_EQ(restored.restored_count, 1u);
    EXPECT_EQ(state().next_shelf_index.load(), 13u);
    // "shelf-0" is not there: its entry is passed over and not counted.
    store(kShelvesStore).set("shelf-0", {{"items", Json::array()}});
    faults().clear_all();
    ASSERT_TRUE(desktop().destroy("shelf-3"));
    // After shelf-3's window is removed and faults are cleared, both shelf-3 and shelf-12 are
    // built, giving 2.
    EXPECT_EQ(restore_saved_shelves(app()).restored_count, 2u);
}

TEST_F(ShelfPersistence, AStoreThatCannotBeOpenedRestoresNothing) {
    state().next_shelf_index = 1;
    faults().fail_once(Fault::store_open, "disk gone", kShelvesStore);
    RestoredShelves restored = restore_saved_shelves(app());
    EXPECT_EQ(restored.restored_count, 0u);
    // The next index is left as it was when the store cannot be opened.
    EXPECT_EQ(state().next_shelf_index.load(), 1u);
}

TEST_F(ShelfPersistence, StartUpReadsSavedShelvesOnlyWhenPersistShelvesIsJsonTrue) {
    for (Json value : {Json(false), Json("true"), Json(1)}) {
        build({});
        add_window("shelf-0", {0, 0}, {10, 10}, false);
        store(kShelvesStore).set("shelf-4", {{"items", Json::array()}});
        const std::size_t opened = shelves_opened();
        set_setting("persistShelves", value);
        set_setting("shelfWidth", 400.5);
        set_setting("shelfHeight", 100);
        setup_shelf_windows(app());
        // For each non-true value the shelves store is never opened and shelf-4 is not built.
        EXPECT_EQ(shelves_opened(), opened) << value.dump();
        EXPECT_FALSE(desktop().has_window("shelf-4")) << value.dump();
        auto first = desktop().window("shelf-0");
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->visible);
        // A width of 400.5 gives 401. A height of 100 gives 150.
        EXPECT_EQ(first->inner_size, (PhysicalSize{401, 150}));
        // Placed at the pointer (960, 540): centred, 40 above.
        EXPECT_EQ(first->outer_position, (PhysicalPosition{760, 500}));
    }
}

TEST_F(ShelfPersistence, FirstShelfGetsTheStoredFlagsAndOneBackdrop) {
    add_window("shelf-0", {0, 0}, {340, 260}, false);
    // alwaysOnTop is JSON false, so the first shelf is not on top.
    set_setting("alwaysOnTop", false);
    // allWorkspaces is the string "false", not JSON false, and the first shelf still ends up on
    // all workspaces.
    set_setting("allWorkspaces", "false");
    set_setting("persistShelves", true);
    store(kShelvesStore).set("shelf-0", {{"pos", {300, 200}}, {"size", {500, 400}}});
    setup_shelf_windows(app());
    auto first = desktop().window("shelf-0");
    EXPECT_FALSE(first->always_on_top);
    EXPECT_TRUE(first->visible_on_all_workspaces);
    // With no "radius" setting, one backdrop of radius 6 is applied.
    EXPECT_EQ(first->backdrop_radii, std::vector<double>{6});
    // Restored: its saved geometry, not the pointer.
    EXPECT_TRUE(first->visible);
    EXPECT_EQ(first->outer_position, (PhysicalPosition{300, 200}));
    EXPECT_EQ(first->inner_size, (PhysicalSize{500, 400}));
}

}  // namespace
}  // namespace vt::testing

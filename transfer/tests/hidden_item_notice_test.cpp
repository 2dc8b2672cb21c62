// An item a move could leave hidden is never left without a word to the user: a move whose
// selection holds the data folder (and so the move's own journals) is refused before anything
// moves, and a start that cannot find an interrupted move's item tells where to look.

#include <string>

#include <gtest/gtest.h>

#include "transfer/journal.h"
#include "transfer/move.h"
#include "transfer/recovery.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::RecordingEnv;
using testing::TempDir;

TEST(HiddenItemNotice, AMoveOfASelectionHoldingTheDataFolderIsRefusedBeforeAnythingMoves) {
    // The journal folder made already, or not yet (its nearest folder is inside the item).
    for (const bool journals_exist : {true, false}) {
        SCOPED_TRACE(journals_exist ? "journal folder made" : "journal folder not made yet");
        TempDir tmp;
        testing::make_folder(tmp / "home");
        testing::make_folder(tmp / "home/.local");
        testing::make_folder(tmp / "home/.local/share");
        testing::write_file(tmp / "home/notes", "notes");
        testing::make_folder(tmp / "dest");
        const std::string data = tmp / "home/.local/share/vantorelk";
        const std::string journals = data + "/move-journal";
        if (journals_exist) {
            testing::make_folder(data);
            testing::make_folder(journals);
        }
        const auto before = testing::tree_snapshot(tmp / "home");
        RecordingEnv env;
        auto done =
            move_items(env, {tmp / "home/notes", tmp / "home/.local"}, tmp / "dest", journals);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text,
                  "could not move " + (tmp / "home/.local").string() + ": it holds " + data +
                      ", the folder where Vantorelk keeps its data and the journals of its "
                      "moves, which must stay in place while Vantorelk runs. Nothing was moved");
        EXPECT_EQ(testing::tree_snapshot(tmp / "home"), before);
        EXPECT_TRUE(testing::names_in(tmp / "dest").empty());
        for (const auto& call : env.call_texts(true)) {
            ADD_FAILURE() << "changed: " << call;
        }
    }
}

TEST(HiddenItemNotice, AMoveOfTheDataFolderItselfOrOfAFolderBesideItGoesOn) {
    TempDir tmp;
    testing::make_folder(tmp / "home");
    testing::make_folder(tmp / "home/app");
    testing::make_folder(tmp / "home/app/move-journal");
    testing::make_folder(tmp / "home/photos");
    testing::make_folder(tmp / "dest");
    auto done = move_items(system_env(), {tmp / "home/photos"}, tmp / "dest",
                           tmp / "home/app/move-journal");
    EXPECT_TRUE(done) << done.error().text;
    EXPECT_TRUE(testing::exists(tmp / "dest/photos"));
}

// Killed while the item waited in its hidden folder; then the folder that held both was
// renamed (or its drive mounted elsewhere): the start tells the user where to look.
TEST(HiddenItemNotice, AnItemNotFoundAfterItsFolderWasRenamedIsToldWithItsHiddenFolder) {
    TempDir tmp;
    testing::make_folder(tmp / "journals");
    testing::make_folder(tmp / "src");
    testing::make_folder(tmp / "dest");
    const std::string container = tmp / "src/.vantorelk-move-AbC123";
    testing::make_folder(container, 0700);
    testing::write_file(container + "/source", "payload");
    auto json =
        journal_json({tmp / "src/item", container + "/source", container, tmp / "dest/item"});
    ASSERT_TRUE(json);
    testing::write_file(tmp / "journals/move-1-2-3.json", *json);
    ASSERT_EQ(::rename((tmp / "src").c_str(), (tmp / "renamed").c_str()), 0);

    RecordingEnv env;
    ASSERT_TRUE(recover_interrupted_moves(env, tmp / "journals"));
    ASSERT_EQ(env.told_user.size(), 1u);
    EXPECT_EQ(env.told_user[0],
              "An interrupted move of " + (tmp / "src/item").string() + " to " +
                  (tmp / "dest/item").string() + " could not be finished: the item is not at " +
                  (tmp / "src/item").string() + ", nor in the hidden folder " + container +
                  ", nor at " + (tmp / "dest/item").string() +
                  ". If the folder that held it was renamed or its drive is mounted at another "
                  "place now, it is in the hidden folder \".vantorelk-move-AbC123\" there (as "
                  "\"source\"). Move it from there to where you want it.");
    // Nothing moved, and the journal stays for a later start.
    EXPECT_EQ(testing::read_file(tmp / "renamed/.vantorelk-move-AbC123/source"), "payload");
    EXPECT_EQ(testing::names_in(tmp / "journals").size(), 1u);
}

}  // namespace
}  // namespace vt::transfer

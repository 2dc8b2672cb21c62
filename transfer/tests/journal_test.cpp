#include "transfer/journal.h"

#include <gtest/gtest.h>

namespace vt::transfer {
namespace {

TEST(JournalJson, CompactMembersInOrderWithStandardEscapes) {
    MoveJournalRecord record{"/a/say \"hi\"\nnow", "/a/.vantorelk-move-X/source",
                             "/a/.vantorelk-move-X", "/b/caf\xC3\xA9\x01\x7F/\t\b\f\r\\"};
    auto json = journal_json(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              "{\"original\":\"/a/say \\\"hi\\\"\\nnow\",\"quarantine\":\"/a/.vantorelk-move-X/"
              "source\",\"container\":\"/a/.vantorelk-move-X\",\"target\":\"/b/caf\xC3\xA9\\u0001"
              "\x7F/\\t\\b\\f\\r\\\\\"}");
    auto back = parse_journal(*json);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, record);
}

TEST(JournalJson, InvalidUtf8CannotBeWritten) {
    auto json = journal_json({"/a/\xFF", "q", "c", "t"});
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text, "path contains invalid UTF-8 characters");
}

TEST(JournalJson, ReaderAcceptsAnyOrderUnknownMembersAndTheArrayForm) {
    const MoveJournalRecord expected{"o", "q", "c", "t"};
    for (const char* text : {
             R"({"target":"t","container":"c","quarantine":"q","original":"o"})",
             R"({"extra":{"deep":[1,{"x":"y"}]},"original":"o","quarantine":"q","note":null,)"
             R"("container":"c","target":"t","more":[]})",
             R"(["o","q","c","t"])",
             " {\"original\":\"o\",\"quarantine\":\"q\",\"container\":\"c\",\"target\":\"t\"}\n",
         }) {
        auto record = parse_journal(text);
        ASSERT_TRUE(record) << text << ": " << record.error().text;
        EXPECT_EQ(*record, expected) << text;
    }
}

TEST(JournalJson, ReaderRefusals) {
    struct Case {
        const char* text;
        std::string error;  // the start of the error text
    };
    const Case cases[] = {
        {R"({"original":"o","quarantine":"q","container":"c"})", "missing field `target`"},
        {R"({"quarantine":"q","container":"c","target":"t"})", "missing field `original`"},
        {R"({"original":"o","original":"p","quarantine":"q","container":"c","target":"t"})",
         "duplicate field `original`"},
        {R"(["o","q"])", "invalid length 2, expected struct MoveJournalRecord with 4 elements"},
        {R"(["o","q","c","t","x"])", "invalid length 5, expected fewer elements in array"},
        {R"(["o","q","c",4])", "invalid type: integer `4`, expected a string"},
        {R"({"original":5,"quarantine":"q","container":"c","target":"t"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"original":{},"quarantine":"q","container":"c","target":"t"})",
         "invalid type: map, expected a string"},
        {"42", "invalid type: integer `42`, expected struct MoveJournalRecord"},
        {"\"text\"", "invalid type: string, expected struct MoveJournalRecord"},
        {"null", "invalid type: null, expected struct MoveJournalRecord"},
        {"", "[json.exception.parse_error.101]"},
        {R"({"original":"o","quarantine":"q")", "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        auto record = parse_journal(c.text);
        ASSERT_FALSE(record) << c.text;
        EXPECT_TRUE(record.error().text.starts_with(c.error))
            << c.text << " gave " << record.error().text;
    }
}

// The bits of a read-only folder moved with its owner's write bit: written only when there are
// any, and read back; anything but permission bits is refused.
TEST(JournalJson, TheFolderModeToPutBack) {
    MoveJournalRecord record{"/s", "/c/source", "/c", "/t", 0555};
    auto json = journal_json(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(
        *json,
        R"({"original":"/s","quarantine":"/c/source","container":"/c","target":"/t","mode":365})");
    auto read = parse_journal(*json);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, record);
    EXPECT_EQ(*journal_json({"/s", "/c/source", "/c", "/t"}),
              R"({"original":"/s","quarantine":"/c/source","container":"/c","target":"/t"})");
    for (const char* mode : {R"("555")", "-1", "70000", "1.5", "null"}) {
        const std::string text =
            std::string(
                R"({"original":"/s","quarantine":"/q","container":"/c","target":"/t","mode":)") +
            mode + "}";
        EXPECT_FALSE(parse_journal(text)) << mode;
    }
}

}  // namespace
}  // namespace vt::transfer

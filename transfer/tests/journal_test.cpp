/*
 * Checks the JSON form of a move journal record. journal_json writes the four paths compactly, in
 * a fixed member order and with standard escapes. It adds the mode, container identity and claim
 * members only when they are set, and it refuses paths that are not valid UTF-8. parse_journal
 * reads that form back, and it also accepts members in any order, unknown members of any shape,
 * surrounding whitespace and a four-element array. Refusals are checked by the start of their
 * error text only, and round trips compare whole records with operator==.
 */
#include "transfer/journal.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vt::transfer {
namespace {

TEST(JournalJson, CompactMembersInOrderWithStandardEscapes) {
    // The paths hold a quote, a line feed, a low control byte, a DEL byte, non-ASCII bytes, a tab,
    // a backspace, a form feed, a carriage return and a backslash, so one record exercises every
    // escape rule.
    MoveJournalRecord record{"/a/say \"hi\"\nnow", "/a/.vantorelk-move-X/source",
                             "/a/.vantorelk-move-X", "/b/caf\xC3\xA9\x01\x7F/\t\b\f\r\\"};
    auto json = journal_json(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              "{\"original\":\"/a/say \\\"hi\\\"\\nnow\",\"quarantine\":\"/a/.vantorelk-move-X/"
              "source\",\"container\":\"/a/.vantorelk-move-X\",\"target\":\"/b/caf\xC3\xA9\\u0001"
              "\x7F/\\t\\b\\f\\r\\\\\"}");
    // Parsing the written text must give back the identical record, which shows every escape is
    // reversible.
    auto back = parse_journal(*json);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, record);
}

TEST(JournalJson, InvalidUtf8CannotBeWritten) {
    // One invalid path is enough to refuse the whole record; no partial text is returned.
    auto json = journal_json({"/a/\xFF", "q", "c", "t"});
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text, "path contains invalid UTF-8 characters");
}

TEST(JournalJson, ReaderAcceptsAnyOrderUnknownMembersAndTheArrayForm) {
    const MoveJournalRecord expected{"o", "q", "c", "t"};
    // Each text must yield the same record: reversed member order, unknown members holding nested
    // objects, arrays and null, the array form with the fields in declaration order, and leading
    // and trailing whitespace.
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
    // Missing or duplicate members, wrong array lengths, non-string values and a non-object top
    // level each get a typed message. Text that is not JSON at all, whether empty or cut short,
    // surfaces the JSON parser's own parse-error text.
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
        // starts_with lets each expected text name only the leading part, so a position or other
        // detail after it does not break the test.
        EXPECT_TRUE(record.error().text.starts_with(c.error))
            << c.text << " gave " << record.error().text;
    }
}

// The bits of a read-only folder moved with its owner's write bit: written only when there are
// any, and read back; anything but permission bits is refused.
TEST(JournalJson, TheFolderModeToPutBack) {
    // 0555 octal is 365 decimal (5·64 + 5·8 + 5), and 365 is the number written in the mode
    // member.
    MoveJournalRecord record{"/s", "/c/source", "/c", "/t", 0555};
    auto json = journal_json(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(
        *json,
        R"({"original":"/s","quarantine":"/c/source","container":"/c","target":"/t","mode":365})");
    auto read = parse_journal(*json);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, record);
    // A record without a mode writes no mode member at all, rather than null or zero.
    EXPECT_EQ(*journal_json({"/s", "/c/source", "/c", "/t"}),
              R"({"original":"/s","quarantine":"/c/source","container":"/c","target":"/t"})");
}

// One rule for the folder mode, whatever kind of value is in its place: permission bits or a
// refusal, and a second "mode" is refused whatever the first held.
TEST(JournalJson, TheFolderModeIsPermissionBitsOrARefusal) {
    const std::string start =
        R"({"original":"/s","quarantine":"/q","container":"/c","target":"/t",)";
    struct Case {
        const char* members;
        const char* error;  // the start of the error text
    };
    // Strings, negatives, fractions, null, booleans, arrays and objects are type errors. 70000 is
    // an integer of the right type but above 07777 (4095), so it is a value error. In the last two
    // cases, the first mode's own type error is reported rather than the duplicate.
    const Case cases[] = {
        {R"("mode":"555")", "invalid type: string, expected permission bits"},
        {R"("mode":-1)", "invalid type: integer `-1`, expected permission bits"},
        {R"("mode":70000)", "invalid value: integer `70000`, expected permission bits"},
        {R"("mode":1.5)", "invalid type: floating point `1.5`, expected permission bits"},
        {R"("mode":null)", "invalid type: null, expected permission bits"},
        {R"("mode":true)", "invalid type: boolean `true`, expected permission bits"},
        {R"("mode":[365])", "invalid type: sequence, expected permission bits"},
        {R"("mode":{"bits":365})", "invalid type: map, expected permission bits"},
        {R"("mode":365,"mode":365)", "duplicate field `mode`"},
        {R"("mode":[],"mode":365)", "invalid type: sequence, expected permission bits"},
        {R"("mode":{},"mode":365)", "invalid type: map, expected permission bits"},
    };
    for (const Case& c : cases) {
        auto record = parse_journal(start + c.members + "}");
        ASSERT_FALSE(record) << c.members;
        EXPECT_TRUE(record.error().text.starts_with(c.error))
            << c.members << " gave " << record.error().text;
    }
    // The array form takes no mode at all, and an unknown member may hold anything.
    auto other = parse_journal(start + R"("modes":[1,{"x":"y"}],"mode":493})");
    ASSERT_TRUE(other) << other.error().text;
    // 493 is 0755 in decimal (7·64 + 5·8 + 5); the unknown member modes is skipped even though its
    // name starts like mode.
    EXPECT_EQ(other->mode, 0755u);
}

// The container's identity and a claim under way: written only when there are any, read back,
// their members together or not at all.
TEST(JournalJson, TheContainerIdentityAndTheClaim) {
    // The optional members follow the four paths in order: the mode (left empty here), the
    // container's device and inode, then the claim with its name, its since value and an optional
    // identity.
    MoveJournalRecord record{"/s",
                             "/c/source",
                             "/c",
                             "/t",
                             std::nullopt,
                             ItemIdentity{2049, 77},
                             RecordedClaim{"target", 1234, ItemIdentity{2050, 78}}};
    auto json = journal_json(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              R"({"original":"/s","quarantine":"/c/source","container":"/c","target":"/t",)"
              R"("container_device":2049,"container_inode":77,"claim":"target","claim_since":1234,)"
              R"("claim_device":2050,"claim_inode":78})");
    auto read = parse_journal(*json);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, record);
    // A claim without an identity must still round-trip, so the identity pair is optional within
    // the claim while claim and claim_since are not.
    record.claim->identity.reset();
    read = parse_journal(*journal_json(record));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, record);
    const std::string start =
        R"({"original":"/s","quarantine":"/q","container":"/c","target":"/t",)";
    // Each group is all or nothing: half of the container identity, or of the claim or of its
    // identity, is refused as a missing field. Identity numbers must be unsigned integers.
    for (const auto& [members, error] : std::vector<std::pair<std::string, std::string>>{
             {R"("container_device":1})", "missing field `container_inode`"},
             {R"("claim":"target"})", "missing field `claim_since`"},
             {R"("claim_since":5})", "missing field `claim`"},
             {R"("claim":"target","claim_since":5,"claim_inode":3})",
              "missing field `claim_device`"},
             {R"("container_inode":-3,"container_device":1})",
              "invalid type: integer `-3`, expected an unsigned integer"},
             {R"("claim":7,"claim_since":5})", "invalid type: integer `7`, expected a string"},
         }) {
        // Each members string already ends with the closing brace, so start + members is one
        // complete object.
        auto refused = parse_journal(start + members);
        ASSERT_FALSE(refused) << members;
        EXPECT_TRUE(refused.error().text.starts_with(error))
            << members << " gave " << refused.error().text;
    }
}

}  // namespace
}  // namespace vt::transfer

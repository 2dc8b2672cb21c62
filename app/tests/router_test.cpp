// The command router: its name table, the split between the main thread and the blocking pool,
// and the argument decoder's kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <type_traits>

#include "app/router.h"
#include "platform/common/command_args.h"
#include "tests/support/case_names.h"
#include "tests/support/page_protocol.h"
#include "tests/support/test_app.h"

namespace vt {
namespace {

using testing::TestApp;

// The expected name of each command and the thread it runs on: 18 run on the main thread and 6 in
// the blocking pool. Both table tests compare the router against this map, so a new command needs
// a row here with its thread.
const std::map<std::string, CommandRuns> kCommands = {
    {"new_shelf", CommandRuns::main},
    {"summon_shelf", CommandRuns::main},
    {"shelf_at_cursor", CommandRuns::main},
    {"open_settings", CommandRuns::main},
    {"settings_ready", CommandRuns::main},
    {"shelf_ready", CommandRuns::main},
    {"finish_shelf_flush", CommandRuns::main},
    {"cancel_lifecycle", CommandRuns::main},
    {"finish_settings", CommandRuns::main},
    {"set_hotkey", CommandRuns::main},
    {"apply_always_on_top", CommandRuns::main},
    {"apply_all_workspaces", CommandRuns::main},
    {"save_shelf_state", CommandRuns::main},
    {"forget_shelf", CommandRuns::main},
    {"forget_all_shelves", CommandRuns::main},
    {"stash_text", CommandRuns::main},
    {"stash_clipboard_image", CommandRuns::main},
    {"drag_icon_path", CommandRuns::main},
    {"capture_screenshot", CommandRuns::blocking},
    {"file_icon", CommandRuns::blocking},
    {"paths_exist", CommandRuns::blocking},
    {"copy_to", CommandRuns::blocking},
    {"move_to", CommandRuns::blocking},
    {"compress_items", CommandRuns::blocking},
};

TEST(CommandTable, HoldsEveryCommandOnceWithItsThread) {
    std::map<std::string, CommandRuns> table;
    for (const CommandEntry& row : command_table()) {
        // emplace returns false in `.second` when the name is already in the map, so a duplicate
        // row fails here with its own name.
        EXPECT_TRUE(table.emplace(std::string(row.name), row.runs).second) << row.name;
        // A main-thread row must set exactly one of `work` and `answers_later`: the `!=` of the
        // two bools acts as an exclusive or. A blocking row is checked only for its `start`
        // function.
        EXPECT_TRUE(row.runs == CommandRuns::main ? bool(row.work) != bool(row.answers_later)
                                                  : bool(row.start))
            << row.name;
    }
    // Comparing whole maps catches a missing command, an extra one and one on the wrong thread in
    // a single check.
    EXPECT_EQ(table, kCommands);
}

TEST(Dispatch, LeavesUnknownNamesUnanswered) {
    TestApp test;
    // Names match exactly: a change of case, a trailing space, the empty name and a plugin-style
    // name each miss the table.
    for (const char* name : {"New_Shelf", "new_shelf ", "", "plugin:store|get", "unknown"}) {
        bool answered = false;
        CommandCall call{name, Json::object(), "shelf-0",
                         Responder([&](bool, Json) { answered = true; })};
        // dispatch_command returns false for a name that is not in the table.
        EXPECT_FALSE(dispatch_command(test.app(), std::move(call))) << name;
        // The call is left to the bridge, unanswered.
        EXPECT_FALSE(answered) << name;
        EXPECT_FALSE(call.responder.answered());
    }
}

TEST(Dispatch, BlockingCommandsAnswerFromTheirJobAndMainCommandsAtOnce) {
    TestApp test;
    ASSERT_TRUE(test.start(false));
    // A main command has answered before dispatch returns.
    bool answered = false;
    CommandCall call{"drag_icon_path", Json::object(), "shelf-0",
                     Responder([&](bool ok, Json) { answered = ok; })};
    // A known name makes dispatch return true. For a main-thread command the responder has already
    // run synchronously, so `answered` is set by the next line.
    EXPECT_TRUE(dispatch_command(test.app(), std::move(call)));
    EXPECT_TRUE(answered);
    // A whole-job command decodes inside its job: the decoding error comes back later.
    auto answer = test.call("shelf-0", "file_icon", Json::object());
    EXPECT_FALSE(answer.first);
    EXPECT_THAT(answer.second.get<std::string>(), ::testing::HasSubstr("path"));
}

// One value for each CommandArgs accessor that `decode` calls.
enum class Kind { string, optional_string, boolean, u64, optional_u64, strings, any };

// One row of the decoding table, named for test listings. It gives the key's value, if any, and
// what decoding must yield.
struct DecodeCase {
    const char* name;
    Kind kind;
    std::optional<Json> value;    // none: the key is missing
    std::optional<Json> decoded;  // none: a decoding error; null Json: absent
};

// A decoder keeps a reference to its arguments, so it is never built over a temporary (one
// test once did, and read freed memory).
static_assert(!std::is_constructible_v<CommandArgs, std::string_view, Json>);
static_assert(std::is_constructible_v<CommandArgs, std::string_view, const Json&>);

// Printed by its name, so test listings read as the table does.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs the accessor chosen by `kind` on "key", under the command name "cmd". It folds each typed
// result into Json, so every kind is compared with the table in the same way.
Result<Json> decode(Kind kind, const Json& args) {
    CommandArgs decoder("cmd", args);
    // Generic lambda, so one body serves every accessor's result type. A decoding error is passed
    // on unchanged through fail.
    auto wrap = [](auto result) -> Result<Json> {
        if (!result) {
            return fail(result.error());
        }
        // Optional kinds yield an optional inside the result. An empty one becomes null Json, so
        // for optional_string both a missing key and a null value decode to kNull.
        if constexpr (requires { result->has_value(); }) {
            return *result ? Json(**result) : Json(nullptr);
        } else {
            return Json(*result);
        }
    };
    switch (kind) {
        case Kind::string:
            return wrap(decoder.string("key"));
        case Kind::optional_string:
            return wrap(decoder.optional_string("key"));
        case Kind::boolean:
            return wrap(decoder.boolean("key"));
        case Kind::u64:
            return wrap(decoder.unsigned_integer("key"));
        case Kind::optional_u64:
            return wrap(decoder.optional_unsigned_integer("key"));
        case Kind::strings:
            return wrap(decoder.string_list("key"));
        case Kind::any:
            return wrap(decoder.any("key"));
    }
    // Reached only for a value outside the enum; the switch covers all seven kinds.
    return fail(ErrorKind::other, "unreachable");
}

class ArgumentKinds : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ArgumentKinds, DecodeAsTheRouterDocuments) {
    const DecodeCase& c = GetParam();
    // The arguments start as an empty object, so a case without a value exercises the missing key.
    Json args = Json::object();
    if (c.value) {
        args["key"] = *c.value;
    }
    auto decoded = decode(c.kind, args);
    // A case with `decoded` set must succeed with that Json. Otherwise the error text must name
    // both the backticked key and the command, as checked below.
    if (c.decoded) {
        ASSERT_TRUE(decoded) << decoded.error().text;
        EXPECT_EQ(*decoded, *c.decoded);
    } else {
        // On an unexpected success, the decoded value is printed with the failure.
        ASSERT_FALSE(decoded) << decoded->dump();
        EXPECT_THAT(decoded.error().text, ::testing::HasSubstr("`key`"));
        EXPECT_THAT(decoded.error().text, ::testing::HasSubstr("cmd"));
    }
}

// Null Json plays two parts in the table: a key whose value is null, and what an optional kind
// yields when absent.
const Json kNull = Json(nullptr);

// Only plain non-negative integers decode as u64. The largest, 18446744073709551615, passes; -1,
// 1.5, 1e2 and "3" fail. `any` accepts null but fails on a missing key. `strings` needs an array
// whose every item is a string, and an empty array is accepted. Test names come from each case's
// name through sanitized.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentKinds,
    ::testing::Values(
        DecodeCase{"string_valid", Kind::string, Json("a"), Json("a")},
        DecodeCase{"string_missing", Kind::string, std::nullopt, std::nullopt},
        DecodeCase{"string_null", Kind::string, kNull, std::nullopt},
        DecodeCase{"string_number", Kind::string, Json(3), std::nullopt},
        DecodeCase{"optional_string_valid", Kind::optional_string, Json("a"), Json("a")},
        DecodeCase{"optional_string_missing", Kind::optional_string, std::nullopt, kNull},
        DecodeCase{"optional_string_null", Kind::optional_string, kNull, kNull},
        DecodeCase{"optional_string_bool", Kind::optional_string, Json(true), std::nullopt},
        DecodeCase{"boolean_valid", Kind::boolean, Json(false), Json(false)},
        DecodeCase{"boolean_missing", Kind::boolean, std::nullopt, std::nullopt},
        DecodeCase{"boolean_null", Kind::boolean, kNull, std::nullopt},
        DecodeCase{"boolean_string", Kind::boolean, Json("true"), std::nullopt},
        DecodeCase{"u64_valid", Kind::u64, Json(7), Json(7)},
        DecodeCase{"u64_largest", Kind::u64, Json::parse("18446744073709551615"),
                   Json::parse("18446744073709551615")},
        DecodeCase{"u64_missing", Kind::u64, std::nullopt, std::nullopt},
        DecodeCase{"u64_null", Kind::u64, kNull, std::nullopt},
        DecodeCase{"u64_negative", Kind::u64, Json(-1), std::nullopt},
        DecodeCase{"u64_fraction", Kind::u64, Json::parse("1.5"), std::nullopt},
        DecodeCase{"u64_exponent", Kind::u64, Json::parse("1e2"), std::nullopt},
        DecodeCase{"u64_string", Kind::u64, Json("3"), std::nullopt},
        DecodeCase{"optional_u64_valid", Kind::optional_u64, Json(3), Json(3)},
        DecodeCase{"optional_u64_missing", Kind::optional_u64, std::nullopt, kNull},
        DecodeCase{"optional_u64_null", Kind::optional_u64, kNull, kNull},
        DecodeCase{"optional_u64_negative", Kind::optional_u64, Json(-1), std::nullopt},
        DecodeCase{"optional_u64_fraction", Kind::optional_u64, Json::parse("1.5"), std::nullopt},
        DecodeCase{"optional_u64_string", Kind::optional_u64, Json("3"), std::nullopt},
        DecodeCase{"strings_valid", Kind::strings, Json::array({"a", "b"}),
                   Json::array({"a", "b"})},
        DecodeCase{"strings_empty", Kind::strings, Json::array(), Json::array()},
        DecodeCase{"strings_missing", Kind::strings, std::nullopt, std::nullopt},
        DecodeCase{"strings_null", Kind::strings, kNull, std::nullopt},
        DecodeCase{"strings_mixed", Kind::strings, Json::array({"a", 1}), std::nullopt},
        DecodeCase{"strings_plain_string", Kind::strings, Json("a"), std::nullopt},
        DecodeCase{"any_object", Kind::any, Json{{"x", 1}}, Json{{"x", 1}}},
        DecodeCase{"any_null", Kind::any, kNull, kNull},
        DecodeCase{"any_missing", Kind::any, std::nullopt, std::nullopt}),
    [](const auto& info) { return vt::testing::sanitized(info.param.name); });

// The arguments are a JSON string, not an object, so there is no key to find. Required kinds fail,
// and the optional kind succeeds as absent.
TEST(ArgumentKinds, ArgumentsThatAreNotAnObjectFailEveryKey) {
    const Json raw_bytes("raw bytes");
    CommandArgs decoder("cmd", raw_bytes);
    EXPECT_FALSE(decoder.string("key"));
    EXPECT_FALSE(decoder.any("key"));
    EXPECT_TRUE(decoder.optional_string("key"));  // absent is a value for optional kinds
}

// The command table holds exactly the application commands of the protocol's list
// (web/protocol.json): one added to either alone fails here.
TEST(CommandTable, HoldsTheApplicationCommandsOfTheProtocolList) {
    // Both sides are gathered into sets, so order and repeats are ignored here; duplicate rows are
    // caught by the first table test instead.
    std::set<std::string> table;
    for (const CommandEntry& entry : command_table()) {
        table.insert(std::string(entry.name));
    }
    std::set<std::string> listed;
    for (const testing::ProtocolCommand& command : testing::protocol_application_commands()) {
        listed.insert(command.command);
    }
    EXPECT_EQ(table, listed);
}

}  // namespace
}  // namespace vt

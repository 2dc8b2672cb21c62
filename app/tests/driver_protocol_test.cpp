// The headless driver speaks the whole page protocol: every platform command the page
// uses, sent as the page sends it, gets its documented answer (or a refusal from the
// window's permissions), never "not found".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tests/support/driver_process.h"
#include "tests/support/page_protocol.h"
#include "tests/support/test_app.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::DriverProcess;
using testing::TempDir;

// One request of the page and the exact reply the driver must give: the window it is sent from
// (whose permissions decide refusals), the command name, its arguments, and the answer with the
// request id removed.
struct ProtocolCase {
    std::string window;
    std::string command;
    Json args;
    Json answer;  // {"ok": value} or {"error": text}
};

// Wraps a value as a success reply; ok(kNull) is the answer for commands that return nothing.
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}
Json error(std::string text) {
    return Json{{"error", std::move(text)}};
}
// Builds the refusal the driver gives when the sending window's permissions do not allow the
// command; answers are compared whole, so this text must match exactly.
Json refused(const std::string& command) {
    return error("Command " + command + " not allowed by ACL");
}

// A JSON null shared by the cases, so that ok(kNull) reads as a reply whose value is null.
const Json kNull = nullptr;

// In order: later cases see what earlier ones did (the store, the clipboard, the
// login item, the settings window).
std::vector<ProtocolCase> protocol_cases() {
    // Every store case names this same file, so the load, set, get, delete and save steps all act
    // on one store.
    const Json store = {{"path", "settings.json"}};
    // Returns a copy of base with the keys of more merged in, overwriting any already present; for
    // example, with(store, {{"key", "probe"}}) gives {"path": "settings.json", "key": "probe"}.
    auto with = [](Json base, const Json& more) {
        base.update(more);
        return base;
    };
    // The order is part of the expected answers: the second delete of "probe" answers false
    // because the first removed it, inner_size answers 300 by 200 because set_size ran just
    // before, and the "settings" window cases only work after open_settings.
    return {
        {"shelf-0", "plugin:store|load", store, ok(kNull)},
        {"shelf-0", "plugin:store|get", with(store, {{"key", "probe"}}),
         ok({{"exists", false}, {"value", nullptr}})},
        {"shelf-0", "plugin:store|set", with(store, {{"key", "probe"}, {"value", {1, 2}}}),
         ok(kNull)},
        {"shelf-0", "plugin:store|get", with(store, {{"key", "probe"}}),
         ok({{"exists", true}, {"value", {1, 2}}})},
        {"shelf-0", "plugin:store|entries", store,
         ok(Json::array({Json::array({"probe", {1, 2}})}))},
        {"shelf-0", "plugin:store|delete", with(store, {{"key", "probe"}}), ok(true)},
        {"shelf-0", "plugin:store|delete", with(store, {{"key", "probe"}}), ok(false)},
        {"shelf-0", "plugin:store|save", store, ok(kNull)},
        {"shelf-0", "plugin:store|get", Json::object(),
         error("invalid args `path` for command `plugin:store|get`: command plugin:store|get "
               "missing required key path")},
        {"shelf-0",
         "plugin:store|load",
         {{"path", "../escape.json"}},
         error("invalid store name ../escape.json")},
        {"shelf-0", "plugin:clipboard-manager|write_text", {{"text", "snippet"}}, ok(kNull)},
        {"shelf-0", "plugin:clipboard-manager|read_text", Json::object(), ok("snippet")},
        {"shelf-0", "plugin:opener|open_url", {{"url", "https://example.com/"}}, ok(kNull)},
        {"shelf-0",
         "plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         error("Not allowed to open url file:///etc/passwd")},
        {"shelf-0", "plugin:opener|open_path", {{"path", "/tmp"}}, ok(kNull)},
        {"shelf-0", "plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp"}}}, ok(kNull)},
        // Nobody answers the driver's dialogs: they are dismissed.
        {"shelf-0",
         "plugin:dialog|open",
         {{"options", {{"directory", true}, {"multiple", false}}}},
         ok(kNull)},
        {"shelf-0", "plugin:dialog|message", {{"message", "Hello"}}, ok(kNull)},
        {"shelf-0", "plugin:dialog|ask", {{"message", "Sure?"}}, refused("plugin:dialog|ask")},
        {"shelf-0",
         "plugin:dialog|confirm",
         {{"message", "Sure?"}},
         refused("plugin:dialog|confirm")},
        {"shelf-0",
         "plugin:drag|start_drag",
         {{"items", {"/tmp"}}, {"image", "/tmp/icon.png"}, {"options", {{"mode", "copy"}}}},
         ok({{"result", "Cancelled"}})},
        {"shelf-0", "plugin:autostart|is_enabled", Json::object(), ok(false)},
        {"shelf-0", "plugin:autostart|enable", Json::object(), ok(kNull)},
        {"shelf-0", "plugin:autostart|is_enabled", Json::object(), ok(true)},
        {"shelf-0", "plugin:autostart|disable", Json::object(), ok(kNull)},
        {"shelf-0", "plugin:event|emit", {{"event", "shelf:probe"}, {"payload", 1}}, ok(kNull)},
        {"shelf-0",
         "plugin:event|emit_to",
         {{"target", "shelf-0"}, {"event", "shelf:probe"}, {"payload", 2}},
         ok(kNull)},
        {"shelf-0", "plugin:window|show", Json::object(), ok(kNull)},
        {"shelf-0", "plugin:window|set_focus", Json::object(), ok(kNull)},
        {"shelf-0", "plugin:window|hide", Json::object(), ok(kNull)},
        {"shelf-0", "plugin:window|start_dragging", Json::object(), ok(kNull)},
        {"shelf-0",
         "plugin:window|set_size",
         {{"size", {{"width", 300}, {"height", 200}}}},
         ok(kNull)},
        {"shelf-0", "plugin:window|inner_size", Json::object(),
         ok({{"width", 300}, {"height", 200}})},
        {"shelf-0",
         "plugin:window|set_position",
         {{"position", {{"x", 10}, {"y", 20}}}},
         ok(kNull)},
        {"shelf-0", "plugin:window|outer_position", Json::object(), ok({{"x", 10}, {"y", 20}})},
        {"shelf-0",
         "plugin:window|show",
         {{"label", "settings"}},
         error("a window may only act on itself")},
        {"shelf-0", "plugin:window|destroy", Json::object(), refused("plugin:window|destroy")},
        {"shelf-0", "open_settings", Json::object(), ok(kNull)},
        {"settings", "plugin:window|intercept_close", {{"enabled", true}}, ok(kNull)},
        {"settings", "plugin:window|close", Json::object(), ok(kNull)},
        {"settings", "plugin:window|destroy", Json::object(), refused("plugin:window|destroy")},
        {"shelf-0", "plugin:window|close", Json::object(), ok(kNull)},
    };
}

// Runs every case over one driver process, in table order, so state carries from case to case as
// protocol_cases requires.
TEST(DriverProtocol, EveryPlatformCommandOfThePageIsAnswered) {
    // A fresh folder for data and temp, so the store starts empty and the first get of "probe"
    // finds nothing.
    TempDir root;
    fs::create_directories(root / "tmp");
    DriverProcess driver(
        {"--data-dir", (root / "data").string(), "--temp-dir", (root / "tmp").string()});
    // Ids count up from 1, one per case, so each reply is matched to its own request.
    int id = 0;
    for (const ProtocolCase& c : protocol_cases()) {
        ++id;
        driver.send(
            Json{{"id", id}, {"window", c.window}, {"command", c.command}, {"args", c.args}});
        // Waits for the reply carrying this id; an empty result means none came.
        auto answer = driver.answer(id);
        // ASSERT ends the loop at the first missing reply: later cases rely on earlier state, so
        // checking them after a gap would only add failures.
        ASSERT_TRUE(answer) << c.window << " " << c.command << ": no answer";
        // The id is dropped so the rest compares equal to the case's ok or error object.
        answer->erase("id");
        EXPECT_EQ(*answer, c.answer) << c.window << " " << c.command << " " << c.args.dump();
    }
}

// The table above holds a case for each platform command of the page.
TEST(DriverProtocol, TheCasesCoverEveryPlatformCommandOfThePage) {
    // Checks the table against the list of platform commands the page uses; a command counts as
    // covered if any case names it, whatever its window or answer.
    const auto cases = protocol_cases();
    for (const std::string& command : testing::page_platform_commands()) {
        bool answered = std::any_of(cases.begin(), cases.end(),
                                    [&](const ProtocolCase& c) { return c.command == command; });
        // Only the name is checked, so a case that expects a refusal still covers its command.
        EXPECT_TRUE(answered) << command << " has no case";
    }
}

}  // namespace
}  // namespace vt

// The page contract (web/protocol.json) on the core's side: the payloads the core sends
// have the shapes it states, and no source but the constants written from it spells an
// event name or a settings key, so a copy cannot drift from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lifecycle/phases.h"
#include "tests/support/driver_process.h"
#include "tests/support/page_protocol.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::DriverProcess;
using testing::payload_mismatch;
using testing::protocol_event;
using testing::TempDir;

// Empty when the payload is the one the contract states for `event`.
std::string mismatch(const std::string& event, const Json& payload) {
    const Json& entry = protocol_event(event);
    if (!entry.contains("payload")) {
        return "no payload stated";
    }
    return payload_mismatch(payload, entry["payload"], entry.value("nullable", false));
}

TEST(PageContract, TheLifecyclePayloadsHaveTheContractsShape) {
    const std::pair<const char*, Json> sent[] = {
        {kLifecycleStartingEvent, LifecyclePayload{7}.to_json()},
        {kLifecycleCancelledEvent, LifecyclePayload{7}.to_json()},
        {kRequestQuitEvent, LifecyclePayload{7}.to_json()},
        {kRequestUpdateInstallEvent, LifecyclePayload{7}.to_json()},
        {kRequestShelfFlushEvent, ShelfFlushRequest{7, true}.to_json()},
    };
    for (const auto& [event, payload] : sent) {
        EXPECT_EQ(mismatch(event, payload), "") << event;
    }
}

// A quit through the driver, with the tray's "Clear All Shelves" before it: every event the
// core sends on the way is in the contract, with its payload's shape.
TEST(PageContract, TheEventsTheCoreSendsAreTheContractsWithTheirPayloads) {
    TempDir root;
    fs::create_directories(root / "tmp");
    DriverProcess driver(
        {"--data-dir", (root / "data").string(), "--temp-dir", (root / "tmp").string()});
    // A state request is answered on the main thread once the start has made the tray.
    driver.send(Json{{"id", 1}, {"control", "state"}});
    ASSERT_TRUE(driver.answer(1));
    driver.send(Json{{"id", 2}, {"control", "tray"}, {"item", "clear"}});
    const std::optional<Json> cleared = driver.answer(2);
    ASSERT_TRUE(cleared && cleared->contains("ok")) << (cleared ? cleared->dump() : "no answer");
    driver.send(Json{{"id", 3}, {"control", "exit"}, {"code", 0}});
    driver.close_input();
    while (driver.next_line()) {
    }
    EXPECT_EQ(driver.wait(), 0);
    std::vector<std::string> sent;
    for (const Json& line : driver.seen()) {
        if (line.contains("event")) {
            const std::string event = line["event"];
            sent.push_back(event);
            EXPECT_EQ(mismatch(event, line["payload"]), "") << event;
        }
    }
    for (const char* expected :
         {kShelfClearEvent, kLifecycleStartingEvent, kRequestShelfFlushEvent}) {
        EXPECT_NE(std::find(sent.begin(), sent.end(), expected), sent.end()) << expected;
    }
}

// Where a name may be spelt: the tests, which pin the wire, the page's own folder and the
// build trees (the generated constants).
bool may_spell_names(const fs::path& relative) {
    const std::string first = relative.begin()->string();
    return first == "web" || first.starts_with("build") ||
           std::find(relative.begin(), relative.end(), fs::path("tests")) != relative.end();
}

TEST(PageContract, NoCoreSourceSpellsAnEventNameOrSettingsKey) {
    std::vector<std::string> quoted;
    for (const Json& event : testing::protocol_events()) {
        quoted.push_back("\"" + event.at("event").get<std::string>() + "\"");
    }
    for (const Json& setting : testing::protocol_settings()) {
        quoted.push_back("\"" + setting.at("key").get<std::string>() + "\"");
    }
    const fs::path root = testing::source_root();
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path relative = fs::relative(it->path(), root);
        if (it->is_directory() &&
            (relative.filename().string().starts_with(".") ||
             relative.filename() == "node_modules" || may_spell_names(relative))) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string extension = it->path().extension().string();
        if (!it->is_regular_file() || (extension != ".cpp" && extension != ".h")) {
            continue;
        }
        std::ifstream in(it->path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            for (const std::string& name : quoted) {
                if (line.find(name) != std::string::npos) {
                    found.push_back(relative.string() + ":" + std::to_string(number) + " " + name);
                }
            }
        }
    }
    EXPECT_EQ(found, std::vector<std::string>{}) << "use the constants of platform/page_contract.h";
}

}  // namespace
}  // namespace vt

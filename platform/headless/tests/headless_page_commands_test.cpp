// The page-command layer both backends share, checked against the protocol's one list of
// commands (web/protocol.json): every platform command the list holds is served, and
// every command the layer serves is in the list.
#include "platform/common/page_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/platform_commands.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/headless_folders.h"
#include "tests/support/page_protocol.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

class PageCommandsTest : public ::testing::Test {
  protected:
    PageCommandsTest() {
        platform_ = make_headless_platform(testing::headless_options_in(folder_.path()));
        app_ = std::make_unique<App>(platform_.services, nullptr);
        WindowAttributes shelf;
        shelf.label = "shelf-0";
        EXPECT_TRUE(platform_.desktop->create_window(shelf));
    }

    // Sends one call as window shelf-0; the answer, when there is one by the time the
    // handler returns, else nothing.
    struct Sent {
        bool handled = false;
        std::shared_ptr<std::optional<std::pair<bool, Json>>> answer;
    };
    Sent send(const std::string& name, Json args) {
        auto answer = std::make_shared<std::optional<std::pair<bool, Json>>>();
        CommandCall call{name, std::move(args), "shelf-0", Responder([answer](bool ok, Json value) {
                             *answer = std::pair{ok, std::move(value)};
                         })};
        auto handler = page_command_handler(*platform_.desktop, *platform_.desktop);
        bool handled = handler(*app_, call);
        return {handled, answer};
    }

    testing::TempDir folder_{"vt-page-commands"};
    HeadlessPlatform platform_;
    std::unique_ptr<App> app_;
};

bool listed(const std::string& command) {
    return std::ranges::any_of(testing::protocol_platform_commands(),
                               [&](const auto& entry) { return entry.command == command; });
}

TEST_F(PageCommandsTest, ServesEveryPlatformCommandOfTheList) {
    for (const testing::ProtocolCommand& entry : testing::protocol_platform_commands()) {
        const std::string& command = entry.command;
        Sent sent = send(command, Json::object());
        EXPECT_TRUE(sent.handled) << command;
        if (*sent.answer && !(*sent.answer)->first) {
            EXPECT_NE((*sent.answer)->second, Json(platform_command_not_supported(command)))
                << command;
        }
    }
}

TEST_F(PageCommandsTest, ServesNoPlatformCommandTheListLacks) {
    for (std::string_view command : page_window_and_event_commands()) {
        EXPECT_TRUE(listed(std::string(command))) << command;
    }
    for (std::string_view command : common_platform_commands()) {
        EXPECT_TRUE(listed(std::string(command))) << command;
    }
    // A command of a served service that the list does not hold is refused as such.
    for (const char* command : {"plugin:window|center", "plugin:window|title", "plugin:store|keys",
                                "plugin:event|nothing"}) {
        Sent sent = send(command, Json::object());
        EXPECT_TRUE(sent.handled) << command;
        ASSERT_TRUE(*sent.answer) << command;
        EXPECT_EQ(**sent.answer, (std::pair{false, Json(platform_command_not_supported(command))}));
    }
    EXPECT_FALSE(send("plugin:webview|get_all_webviews", Json::object()).handled);
}

}  // namespace
}  // namespace vt

/*
 * Checks the order in which an App lets go of the services and the context it is given. Every
 * service is a null pointer whose deleter appends its name to one list, so leaving the block that
 * owns the App leaves the release order written down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace vt {
namespace {

// A null service whose release is written down, so the order can be read afterwards.
template <class Service>
std::shared_ptr<Service> recorded(std::vector<std::string>& released, std::string name) {
    // A shared_ptr built from a pointer and a deleter runs the deleter on the last release even
    // when the pointer is null; the deleter holds `released` by reference, so the vector must
    // outlive every pointer made here.
    return std::shared_ptr<Service>(static_cast<Service*>(nullptr),
                                    [&released, name](Service*) { released.push_back(name); });
}

// Fields are assigned in the order the App is expected to build them; the expected list is that
// order reversed.
TEST(AppServices, GoInTheReverseOfTheOrderTheyAreBuiltTheDesktopLast) {
    std::vector<std::string> released;
    {
        PlatformServices services;
        services.windows = recorded<WindowLayer>(released, "windows");
        services.bridge = recorded<Bridge>(released, "bridge");
        services.loop = recorded<EventLoop>(released, "loop");
        services.paths = recorded<Paths>(released, "paths");
        services.single_instance = recorded<SingleInstanceGuard>(released, "single-instance");
        services.drag = recorded<DragOut>(released, "drag");
        services.opener = recorded<Opener>(released, "opener");
        services.clipboard = recorded<Clipboard>(released, "clipboard");
        services.dialogs = recorded<Dialogs>(released, "dialogs");
        services.stores = recorded<StoreService>(released, "stores");
        services.updater = recorded<Updater>(released, "updater");
        services.shortcuts = recorded<ShortcutService>(released, "shortcuts");
        services.login_item = recorded<LoginItem>(released, "login-item");
        services.tray = recorded<Tray>(released, "tray");
        services.icons = recorded<FileIcons>(released, "icons");
        services.clock = recorded<Clock>(released, "clock");
        services.processes = recorded<ProcessRunner>(released, "processes");
        services.tasks = recorded<TaskRuntime>(released, "tasks");
        // The context gets the same recording deleter and must be released after every service.
        auto context = std::shared_ptr<const AppContext>(
            static_cast<const AppContext*>(nullptr),
            [&released](const AppContext*) { released.push_back("context"); });
        // As a second launch leaves: the handle goes right after the services were built.
        App app(std::move(services), std::move(context));
    }
    // From tasks back to windows, then context last.
    EXPECT_EQ(released,
              (std::vector<std::string>{"tasks", "processes", "clock", "icons", "tray",
                                        "login-item", "shortcuts", "updater", "stores", "dialogs",
                                        "clipboard", "opener", "drag", "single-instance", "paths",
                                        "loop", "bridge", "windows", "context"}));
}

}  // namespace
}  // namespace vt

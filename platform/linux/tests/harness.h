#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/temp_dir.h"

namespace vt::linux_test {

// A page served from memory: "/index.html" loads "/assets/app.js" as a module.
class FakeAssets : public AssetProvider {
  public:
    std::optional<Asset> get(std::string_view path) const override;
};

// Grants every platform command to "shelf-*" windows of the local page, except destroy.
class FakePermissions : public PermissionCheck {
  public:
    bool allows(std::string_view label, std::string_view command, bool local_origin) const override;
};

// What pages reported through the "report" command.
struct Report {
    std::string window;
    std::string what;
    Json value;
};

// One desktop backend per test process, driven by pumping the main context.
class Harness {
  public:
    static Harness* get();  // null without a display

    App& app() { return *app_; }
    linux_backend::LinuxDesktop& desktop() { return *desktop_; }
    std::filesystem::path temp_dir() const { return temp_dir_.path(); }

    // Runs the main context until the condition holds or the time is up.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    void pump_for(std::chrono::milliseconds time);

    std::optional<Report> find_report(const std::string& window, const std::string& what);
    std::vector<Report> reports(const std::string& window, const std::string& what);
    bool wait_for_report(const std::string& window, const std::string& what);

  private:
    Harness() = default;
    std::unique_ptr<App> app_;
    std::shared_ptr<linux_backend::LinuxDesktop> desktop_;
    FakeAssets assets_;
    FakePermissions permissions_;
    std::mutex mutex_;
    std::vector<Report> reports_;
    vt::testing::TempDir temp_dir_{"vt-linux-tests"};
};

// Skips the test without an X display, or without any of the programs it names.
#define VT_NEED_DISPLAY(...)                                   \
    Harness* harness = Harness::get();                         \
    if (!harness) {                                            \
        GTEST_SKIP() << "no X11 display (run under xvfb-run)"; \
    }                                                          \
    if (auto missing = missing_program({__VA_ARGS__})) {       \
        GTEST_SKIP() << *missing << " is not installed";       \
    }

// Runs a program without waiting; returns its process id, or -1.
int spawn(const std::vector<std::string>& argv);
int run_and_wait(const std::vector<std::string>& argv);
// The first of `names` not found on the PATH, if any.
std::optional<std::string> missing_program(std::initializer_list<const char*> names);

}  // namespace vt::linux_test

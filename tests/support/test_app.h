#pragma once

// A real application core on the headless backend, in temporary folders.
#include <filesystem>
#include <memory>
#include <string>

#include "config/app_config.h"
#include "core/app_state.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/temp_dir.h"

namespace vt::testing {

struct TestAppOptions {
    HeadlessOptions headless;
    // Other service sections for the built-in configuration (tests of other modes).
    std::optional<std::map<std::string, Json>> sections;
};

// The application handle with its headless services. `data` and `temp` are the
// application data folder and the user temporary folder.
class TestApp {
  public:
    explicit TestApp(TestAppOptions options = {});
    ~TestApp();

    App& app() { return *app_; }
    HeadlessPlatform& platform() { return platform_; }
    HeadlessDesktop& desktop() { return *platform_.desktop; }
    Faults& faults() { return *platform_.faults; }
    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& temp() const { return temp_; }

    // Registers the application state the way start-up does, without the rest of it.
    std::shared_ptr<AppState> register_state();
    std::shared_ptr<AppState> state() { return find_app_state(*app_); }

    // Runs the loop's start on this thread (the main thread) with the configured windows
    // and the real command and run-event handlers: with the real start-up sequence, or
    // (`full_setup` false) with one that only registers the state.
    Status start(bool full_setup = true);

    // A page command from `window`, answered: runs queued main-thread work (and with
    // manual tasks, background work) until the answer arrives (task commands answer from
    // other threads).
    CommandAnswer call(const std::string& window, const std::string& command,
                       Json args = Json::object());

    // With `headless.manual_tasks`: runs queued background work and main-thread work on
    // this thread until neither has any left; how many items ran. Then compare.
    std::size_t drain();

  private:
    TempDir root_;
    std::filesystem::path data_;
    std::filesystem::path temp_;
    HeadlessPlatform platform_;
    std::unique_ptr<App> app_;
};

}  // namespace vt::testing

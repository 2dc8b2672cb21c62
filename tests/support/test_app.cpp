/*
 * Assembles a real App on headless services inside one TempDir. The headless data, temp and run
 * folders go under that root, and commands are delivered and their queued work pumped on the
 * calling thread. call and drain run main-thread work, plus manual background tasks where
 * configured, until an answer arrives or nothing is left.
 */
#include "tests/support/test_app.h"

#include <cstdlib>
#include <future>

#include "app/app_main.h"
#include "tests/support/headless_folders.h"

namespace vt::testing {

// Initialisers depend on declaration order: root_ exists before data_, temp_ and the platform's
// folders are taken from it.
TestApp::TestApp(TestAppOptions options)
    : data_(root_ / "data"),
      temp_(root_ / "temp"),
      platform_(
          make_headless_platform(headless_options_in(root_.path(), std::move(options.headless)))) {
    std::filesystem::create_directories(temp_);
    // Given sections build the context from those instead of the built-in configuration's own.
    std::shared_ptr<const AppContext> context =
        options.sections ? build_app_context_with_sections(embedded_assets(), *options.sections)
                         : build_app_context(embedded_assets());
    app_ = std::make_unique<App>(platform_.services, context);
}

TestApp::~TestApp() {
    // Work still queued may refer to the application: run it before it goes away.
    desktop().pump();
}

std::shared_ptr<AppState> TestApp::register_state() {
    app_->state().manage(std::make_shared<AppState>(temp_ / "vantorelk" / "drag.png"));
    return state();
}

Status TestApp::start(bool full_setup) {
    LoopSetup setup = application_loop_setup(*app_);
    // Keeps the real handlers and windows but swaps the setup step for state registration alone.
    if (!full_setup) {
        setup.setup = [this](App&) -> Status {
            register_state();
            return {};
        };
    }
    return desktop().start(*app_, std::move(setup));
}

CommandAnswer TestApp::call(const std::string& window, const std::string& command, Json args) {
    auto answer = desktop().deliver_command(window, command, std::move(args));
    // Background work is drained each round, because a task command's answer comes from work that
    // otherwise never runs with manual tasks; the zero wait only polls.
    desktop().pump_until([&] {
        if (platform_.manual_tasks) {
            drain();
        }
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    return answer.get();
}

std::size_t TestApp::drain() {
    std::size_t total = 0;
    // Repeats until a round runs nothing: rounds running 3, then 1, then 0 items return 4.
    while (true) {
        std::size_t ran = desktop().pump();
        if (platform_.manual_tasks) {
            ran += platform_.manual_tasks->drain();
        }
        if (ran == 0) {
            return total;
        }
        total += ran;
    }
}

}  // namespace vt::testing

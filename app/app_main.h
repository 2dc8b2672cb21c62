#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace vt {

struct AppConfiguration;

// Makes a backend's services for this configuration; nothing is initialised yet.
using PlatformFactory = std::function<PlatformServices(const AppConfiguration&)>;

// Assembles the application on the backend and runs the event loop; returns the exit
// status the process ends with. `before_loop` (for test tools) runs once the services
// are initialised, just before the loop starts. `adjust_configuration` (for test programs)
// changes the built-in configuration before anything reads it.
int run_app(const PlatformFactory& make_platform, const std::function<void(App&)>& before_loop = {},
            const std::function<void(AppConfiguration&)>& adjust_configuration = {});

// The services in the order they are registered and initialised; the first failure
// stops the build. The single-instance guard comes first and is handled apart.
struct ServiceSlot {
    const char* name;
    PlatformService* (*get)(App&);
};
const std::vector<ServiceSlot>& registered_services();

// Initialises the services in order. Returns the status the process must end with
// now (0: handed to the running instance; 101: a service failed), or none to go on.
std::optional<int> initialise_services(App& app);

// What every exit does once the loop has ended, on either backend: the open stores
// saved, the single-instance endpoint removed, unfinished archives deleted.
void clean_up_at_exit(App& app);

// After the loop: the clean-up, then, when the loop ended for a restart and the backend
// names a program, that program in place of this process. Returns the status to end with
// (also when the program could not be started, which is said on standard error).
int finish_after_loop(App& app, LoopExit exit);

// The three places the event loop calls the application.
LoopSetup application_loop_setup(App& app);

}  // namespace vt

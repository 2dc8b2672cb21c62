#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "platform/json.h"
#include "platform/responder.h"
#include "platform/result.h"

namespace vt {

class App;

// A command's work: given its raw arguments (decoded by the handler with CommandArgs),
// a JSON result or the message the page receives.
using CommandWork = std::function<Result<Json>(App& app, const Json& args)>;

enum class CommandRuns {
    main,  // to completion inside the router, on the main thread
    task,  // handed whole to a detached task on the task runtime
};

struct CommandEntry {
    std::string_view name;
    CommandRuns runs;
    CommandWork work;
};

// Every command the pages may call, in one table.
std::span<const CommandEntry> command_table();

// The command handler the bridge calls on the main thread for every page command that
// is not a platform service's own. False when the name is unknown: nothing is answered.
bool dispatch_command(App& app, CommandCall&& call);

}  // namespace vt

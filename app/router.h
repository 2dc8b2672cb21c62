#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "platform/json.h"
#include "platform/responder.h"
#include "platform/result.h"

namespace vt {

class App;

// A main command's work: given its raw arguments (decoded by the handler with
// CommandArgs), a JSON result or the message the page receives.
using CommandWork = std::function<Result<Json>(App& app, const Json& args)>;

// The part of a blocking command that runs on the blocking pool.
using BlockingJob = std::function<Result<Json>()>;

// A blocking command's start, on the main thread: decodes its arguments and takes
// whatever must be held while the job waits in the queue (a transfer's admission), then
// gives the job. A failure here is the page's answer; nothing is queued.
using BlockingStart = std::function<Result<BlockingJob>(App& app, const Json& args)>;

// A main command that waits for another process (the clipboard's owner): started on the
// main thread, it keeps the answer channel and answers later, from the main thread,
// leaving the loop free meanwhile.
using AnsweringWork = std::function<void(App& app, const Json& args, Responder responder)>;

enum class CommandRuns {
    main,      // to completion inside the router, on the main thread
    blocking,  // started inside the router, its job handed to the blocking pool
};

struct CommandEntry {
    std::string_view name;
    CommandRuns runs;
    CommandWork work;             // for CommandRuns::main
    BlockingStart start;          // for CommandRuns::blocking
    AnsweringWork answers_later;  // for CommandRuns::main, in place of `work`
};

// Every command the pages may call, in one table.
std::span<const CommandEntry> command_table();

// The command handler the bridge calls on the main thread for every page command that
// is not a platform service's own. False when the name is unknown: the call is left
// untouched, unanswered. A blocking command answers from its blocking thread.
bool dispatch_command(App& app, CommandCall&& call);

}  // namespace vt

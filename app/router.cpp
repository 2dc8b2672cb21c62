#include "app/router.h"

#include <algorithm>

#include "platform/app.h"

namespace vt {
namespace {

// A handler that throws has failed midway: the page gets a message, never a crash.
Result<Json> run_work(const CommandWork& work, App& app, const Json& args) {
    try {
        return work(app, args);
    } catch (const std::exception& error) {
        return fail(std::string("the command failed: ") + error.what());
    } catch (...) {
        return fail("the command failed");
    }
}

void answer(Responder& responder, Result<Json> result) {
    if (result) {
        responder.resolve(std::move(*result));
    } else {
        responder.reject(std::move(result.error().text));
    }
}

}  // namespace

bool dispatch_command(App& app, CommandCall&& call) {
    auto table = command_table();
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const CommandEntry& row) { return row.name == call.name; });
    if (entry == table.end()) {
        return false;
    }
    if (entry->runs == CommandRuns::main) {
        answer(call.responder, run_work(entry->work, app, call.args));
        return true;
    }
    // The task owns the call from here on, answer channel included; nothing waits for it.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    app.tasks().spawn([&app, work = entry->work, owned] {
        answer(owned->responder, run_work(work, app, owned->args));
    });
    return true;
}

}  // namespace vt

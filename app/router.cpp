#include "app/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "platform/app.h"

namespace vt {
namespace {

// A failure's message kept to one line.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// A handler that throws has failed midway: the page gets a message, never a crash.
template <class Work>
auto run_guarded(std::string_view failed, const Work& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& error) {
        return fail(ErrorKind::other, one_line(fmt::format("{}: {}", failed, error.what())));
    } catch (...) {
        return fail(ErrorKind::other, std::string(failed));
    }
}

void answer(Responder& responder, Result<Json> result) {
    if (result) {
        responder.resolve(std::move(*result));
    } else {
        responder.reject(std::move(result.error().text));
    }
}

// A blocking command's job and its answer channel, owned by the blocking pool. A job
// dropped unrun (the runtime shutting down) first lets go of what it holds (a transfer's
// admission, so a waiting quit may go on), then answers that it was cancelled.
class QueuedJob {
  public:
    QueuedJob(std::string_view command, BlockingJob job, Responder responder)
        : command_(command), job_(std::move(job)), responder_(std::move(responder)) {}
    QueuedJob(const QueuedJob&) = delete;
    QueuedJob& operator=(const QueuedJob&) = delete;
    ~QueuedJob() {
        if (!responder_.answered()) {
            job_ = nullptr;
            responder_.reject(fmt::format("the {} job was cancelled", command_));
        }
    }

    void run() {
        auto result = run_guarded(fmt::format("the {} job failed abnormally", command_),
                                  [&] { return job_(); });
        job_ = nullptr;  // what the job held is given back before the page hears the result
        answer(responder_, std::move(result));
    }

  private:
    std::string_view command_;
    BlockingJob job_;
    Responder responder_;
};

}  // namespace

bool dispatch_command(App& app, CommandCall&& call) {
    auto table = command_table();
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const CommandEntry& row) { return row.name == call.name; });
    if (entry == table.end()) {
        return false;
    }
    if (entry->runs == CommandRuns::main && entry->answers_later) {
        auto started = run_guarded("the command failed", [&]() -> Status {
            entry->answers_later(app, call.args, std::move(call.responder));
            return {};
        });
        if (!started) {
            // Thrown before the work took the answer channel; otherwise the work's own
            // channel answers, or rejects as it is dropped.
            answer(call.responder, fail(std::move(started.error())));
        }
        return true;
    }
    if (entry->runs == CommandRuns::main) {
        answer(call.responder,
               run_guarded("the command failed", [&] { return entry->work(app, call.args); }));
        return true;
    }
    auto job = run_guarded("the command failed", [&] { return entry->start(app, call.args); });
    if (!job) {
        answer(call.responder, fail(std::move(job.error())));
        return true;
    }
    // Straight to the blocking pool: the job answers from its own thread, and no other
    // thread waits for it.
    auto queued =
        std::make_shared<QueuedJob>(entry->name, std::move(*job), std::move(call.responder));
    app.tasks().spawn_blocking([queued] { queued->run(); });
    return true;
}

}  // namespace vt

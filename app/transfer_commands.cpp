#include "app/transfer_commands.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/transfer_admission.h"
#include "platform/app.h"
#include "platform/common/command_args.h"
#include "platform/common/utf8.h"
#include "shelves/capture.h"
#include "transfer/engine.h"
#include "transfer/existence.h"
#include "transfer/zip_archive.h"

namespace vt {
namespace {

struct TransferArgs {
    std::vector<std::string> paths;
    std::string dest;
};

Result<TransferArgs> decode_transfer_args(std::string_view command, const Json& args) {
    CommandArgs decoder(command, args);
    auto paths = decoder.string_list("paths");
    if (!paths) {
        return fail(paths.error());
    }
    auto dest = decoder.string("dest");
    if (!dest) {
        return fail(dest.error());
    }
    return TransferArgs{std::move(*paths), std::move(*dest)};
}

// A failure's message kept to one line.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// Waits for a blocking job; a job that ended without a result (it threw, or the runtime
// dropped it unrun) becomes the runtime's one-line description naming the command.
template <class T>
Result<T> wait_for_job(std::string_view command, std::future<Result<T>>& job) {
    try {
        return job.get();
    } catch (const std::future_error&) {
        return fail(fmt::format("the {} job was cancelled", command));
    } catch (const std::exception& error) {
        return fail(
            one_line(fmt::format("the {} job failed abnormally: {}", command, error.what())));
    } catch (...) {
        return fail(fmt::format("the {} job failed abnormally", command));
    }
}

// The admission spans exactly the engine's run: taken before any file work, given back
// once the job has ended and before the page hears the result, so a waiting quit may
// already go on.
template <class Engine>
Result<Json> run_admitted_transfer(App& app, std::string_view command, Engine engine) {
    auto guard = admit_transfer(app);
    if (!guard) {
        return fail(guard.error());
    }
    Result<void> outcome;
    {
        // Dropped unfinished (the runtime shutting down), the guard still releases.
        TransferGuard admission = std::move(*guard);
        auto job = app.tasks().run_blocking(
            [engine = std::move(engine)]() -> Result<void> { return engine(); });
        outcome = wait_for_job<void>(command, job);
        release_transfer(std::move(admission));
    }
    if (!outcome) {
        return fail(std::move(outcome.error()));
    }
    return Json(nullptr);
}

}  // namespace

Result<Json> move_to_command(App& app, const Json& args) {
    auto decoded = decode_transfer_args("move_to", args);
    if (!decoded) {
        return fail(decoded.error());
    }
    // Located before the admission: without a home folder nothing is admitted.
    auto data_dir = app.paths().app_data_dir();
    if (!data_dir) {
        return fail(kUnknownPath);
    }
    std::string journal_folder = (*data_dir / kMoveJournalFolderName).string();
    return run_admitted_transfer(
        app, "move_to",
        [paths = std::move(decoded->paths), dest = std::move(decoded->dest),
         journal_folder = std::move(journal_folder)]() -> Result<void> {
            return transfer::move_items(paths, dest, journal_folder);
        });
}

Result<Json> copy_to_command(App& app, const Json& args) {
    auto decoded = decode_transfer_args("copy_to", args);
    if (!decoded) {
        return fail(decoded.error());
    }
    // Without a data folder the copy still runs, only unrecorded.
    auto data_dir = app.paths().app_data_dir();
    std::string journal_folder =
        data_dir ? (*data_dir / kCopyJournalFolderName).string() : std::string();
    return run_admitted_transfer(
        app, "copy_to",
        [paths = std::move(decoded->paths), dest = std::move(decoded->dest),
         journal_folder = std::move(journal_folder)]() -> Result<void> {
            return transfer::copy_items(paths, dest, journal_folder);
        });
}

Result<Json> paths_exist_command(App& app, const Json& args) {
    auto paths = CommandArgs("paths_exist", args).string_list("paths");
    if (!paths) {
        return fail(paths.error());
    }
    auto job = app.tasks().run_blocking(
        [paths = std::move(*paths)] { return transfer::check_paths_exist(paths); });
    auto found = wait_for_job<std::vector<bool>>("paths_exist", job);
    if (!found) {
        return fail(std::move(found.error()));
    }
    Json answer = Json::array();
    for (bool exists : *found) {
        answer.push_back(exists);
    }
    return answer;
}

Result<Json> compress_items_command(App& app, const Json& args) {
    auto paths = CommandArgs("compress_items", args).string_list("paths");
    if (!paths) {
        return fail(paths.error());
    }
    auto job = app.tasks().run_blocking([&app, paths = std::move(*paths)] {
        transfer::ZipJobOptions options;
        options.capture_folder = [&app]() -> Result<std::string> {
            auto folder = capture_dir(app);
            if (!folder) {
                return fail(folder.error());
            }
            return folder->string();
        };
        options.now_ms = [&app] { return app.clock().unix_millis(); };
        return transfer::build_zip_archive(paths, options);
    });
    auto archive = wait_for_job<std::string>("compress_items", job);
    if (!archive) {
        return fail(std::move(archive.error()));
    }
    return Json(utf8_lossy(*archive));
}

}  // namespace vt

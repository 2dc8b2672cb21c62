/*
 * Turns page commands into transfer work. Move and copy decode a list of paths and a destination,
 * work out a journal folder under the application's data folder, and return a blocking job that
 * holds a transfer admission for as long as the engine runs. The existence check and the zip
 * command decode only paths, call the transfer library directly and answer with JSON. Each step
 * that fails returns its error at once, so nothing after it runs. In move and copy the admission
 * is taken last, after decoding and the folder lookup.
 */
#include "app/transfer_commands.h"

#include <memory>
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

// Reads "paths" before "dest". The error of whichever read fails first is returned, and "dest" is
// not read when "paths" fails.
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

// The admission spans exactly the engine's run: taken on the main thread before the job
// is queued, given back once the engine has ended and before the page hears the result,
// so a waiting quit may already go on. A job dropped unrun drops its admission with it.
template <class Engine>
Result<BlockingJob> admitted_transfer(App& app, Engine engine) {
    // When the lifecycle refuses, no job is built and the caller receives that refusal as the
    // error.
    auto guard = admit_transfer(app);
    if (!guard) {
        return fail(guard.error());
    }
    // The guard is put into shared ownership so the job's lambda can carry it by copy. The run
    // then moves it out to release_transfer once the engine returns.
    auto admission = std::make_shared<TransferGuard>(std::move(*guard));
    return BlockingJob([admission, engine = std::move(engine)]() -> Result<Json> {
        Status outcome = engine();
        release_transfer(std::move(*admission));
        if (!outcome) {
            return fail(std::move(outcome.error()));
        }
        // Success carries no data, so the page receives a JSON null.
        return Json(nullptr);
    });
}

}  // namespace

Result<BlockingJob> start_move_to(App& app, const Json& args) {
    auto decoded = decode_transfer_args("move_to", args);
    if (!decoded) {
        return fail(decoded.error());
    }
    // Located before the admission: without a home folder nothing is admitted.
    auto data_dir = app.paths().app_data_dir();
    // A failed lookup is reported as not_found with kUnknownPath rather than as the lookup's own
    // error.
    if (!data_dir) {
        return fail(ErrorKind::not_found, kUnknownPath);
    }
    // With a data folder D, the journal folder is D/move-journal.
    std::string journal_folder = (*data_dir / kMoveJournalFolderName).string();
    return admitted_transfer(app,
                             [paths = std::move(decoded->paths), dest = std::move(decoded->dest),
                              journal_folder = std::move(journal_folder)]() -> Result<void> {
                                 return transfer::move_items(paths, dest, journal_folder);
                             });
}

Result<BlockingJob> start_copy_to(App& app, const Json& args) {
    auto decoded = decode_transfer_args("copy_to", args);
    if (!decoded) {
        return fail(decoded.error());
    }
    // Without a data folder the copy still runs, only unrecorded.
    auto data_dir = app.paths().app_data_dir();
    // An empty string stands for no journal folder, so the copy runs unrecorded.
    std::string journal_folder =
        data_dir ? (*data_dir / kCopyJournalFolderName).string() : std::string();
    return admitted_transfer(app,
                             [paths = std::move(decoded->paths), dest = std::move(decoded->dest),
                              journal_folder = std::move(journal_folder)]() -> Result<void> {
                                 return transfer::copy_items(paths, dest, journal_folder);
                             });
}

Result<Json> paths_exist_command(App&, const Json& args) {
    auto paths = CommandArgs("paths_exist", args).string_list("paths");
    if (!paths) {
        return fail(paths.error());
    }
    auto found = transfer::check_paths_exist(*paths);
    if (!found) {
        return fail(std::move(found.error()));
    }
    // Holds one boolean per entry, in the order check_paths_exist returns them. For example, two
    // paths with only the first present give [true, false].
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
    transfer::ZipJobOptions options;
    // Both callbacks capture app by reference. They live in options, which exists only for the
    // length of this synchronous call.
    options.capture_folder = [&app]() -> Result<std::string> {
        auto folder = capture_dir(app);
        if (!folder) {
            return fail(folder.error());
        }
        return folder->string();
    };
    options.now_ms = [&app] { return app.clock().unix_millis(); };
    auto archive = transfer::build_zip_archive(*paths, options);
    if (!archive) {
        return fail(std::move(archive.error()));
    }
    // The archive result passes through utf8_lossy, so the answer is always a valid JSON string.
    return Json(utf8_lossy(*archive));
}

}  // namespace vt

#include "transfer/move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "transfer/copy.h"
#include "transfer/durable.h"
#include "transfer/error.h"
#include "transfer/journal.h"
#include "transfer/paths.h"
#include "transfer/tree_removal.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {

std::atomic<uint32_t> journal_sequence{0};

namespace {

constexpr const char* kCrossVolumeText =
    "cross-volume moves cannot safely preserve all metadata; use Copy to and retain the original "
    "until you have independently verified the copy";

// The journal is on disk whole or not at all, so a kill never leaves an empty or partial one
// (except where the data folder's file system cannot rename without replacing).
Result<std::string> write_journal(Env& env, const std::string& folder, const std::string& json) {
    auto next_names = [&env] {
        uint32_t sequence = journal_sequence.fetch_add(1);
        std::string stem = "move-" + std::to_string(env.process_id()) + "-" +
                           std::to_string(env.wall_clock_ms()) + "-" + std::to_string(sequence);
        return RecordNames{kPendingJournalPrefix + stem, stem + ".json"};
    };
    auto written =
        write_new_durable_file(env, folder, next_names, std::as_bytes(std::span(json)),
                               kJournalNameAttempts, "could not allocate a unique move journal");
    if (!written) {
        return fail(written.error());
    }
    return std::move(written->path);
}

// The claims of a rename of the item's, recorded in its journal; none without a journal.
std::optional<JournalClaims> claims_of(Env& env, const MoveQuarantine& quarantine,
                                       const char* place) {
    if (!quarantine.record || quarantine.journal.empty()) {
        return std::nullopt;
    }
    return std::optional<JournalClaims>(std::in_place, env, quarantine.journal, *quarantine.record,
                                        place);
}

ClaimRecorder* recorder(std::optional<JournalClaims>& claims) {
    return claims ? &*claims : nullptr;
}

// The held destination folder flushed through its own descriptor, by path without one.
Status flush_destination(Env& env, const PlannedSource& item) {
    if (!item.destination) {
        auto folder = parent_of(item.target);
        return folder ? flush_folder(env, *folder) : Status{};
    }
    return sync_retrying(env, item.destination->fd());
}

// sync_rename_parents for the renames between the quarantine and the destination: the new
// name's folder first, then the old one's.
// The container flushed through its held descriptor, by path without one.
Status flush_container(Env& env, const MoveQuarantine& quarantine) {
    if (quarantine.container_fd >= 0) {
        return sync_retrying(env, quarantine.container_fd);
    }
    auto container = parent_of(quarantine.quarantine);
    return container ? flush_folder(env, *container) : Status{};
}

Status sync_into_destination(Env& env, const PlannedSource& item,
                             const MoveQuarantine& quarantine) {
    if (auto flushed = flush_destination(env, item); !flushed) {
        return flushed;
    }
    return flush_container(env, quarantine);
}

Status sync_out_of_destination(Env& env, const PlannedSource& item,
                               const MoveQuarantine& quarantine) {
    if (auto flushed = flush_container(env, quarantine); !flushed) {
        return flushed;
    }
    return flush_destination(env, item);
}

// The renames between the source's folder and the container: the new name's folder first.
Status sync_source_and_container(Env& env, const MoveQuarantine& quarantine, bool into_container,
                                 const std::string& source) {
    if (quarantine.container_fd < 0 || quarantine.source_folder < 0) {
        return into_container ? sync_rename_parents(env, source, quarantine.quarantine)
                              : sync_rename_parents(env, quarantine.quarantine, source);
    }
    const int first = into_container ? quarantine.container_fd : quarantine.source_folder;
    const int second = into_container ? quarantine.source_folder : quarantine.container_fd;
    if (auto flushed = sync_retrying(env, first); !flushed) {
        return flushed;
    }
    return sync_retrying(env, second);
}

// The quarantined item is still the pinned one: looked up inside the held container.
Status verify_quarantined(Env& env, const PlannedSource& item, const MoveQuarantine& quarantine) {
    if (quarantine.container_fd < 0) {
        return verify_identity(env, item.handle.device(), item.handle.inode(),
                               quarantine.quarantine);
    }
    auto status = env.status_at(quarantine.container_fd, kQuarantineName);
    const std::string place = quarantine_place(env, quarantine);
    if (!status) {
        return fail(source_changed_error(place, status.error()));
    }
    if (status->device != item.handle.device() || status->inode != item.handle.inode()) {
        return fail(source_changed_error(place, "filesystem identity differs"));
    }
    return {};
}

// Removes the container, empty by now, by its name in the source's folder while that name
// still leads to it; never anything inside it, and never a folder swapped in under its name.
Status remove_container(Env& env, const MoveQuarantine& quarantine) {
    if (quarantine.container_fd < 0 || quarantine.source_folder < 0) {
        return env.remove_folder(quarantine.container);
    }
    if (auto same = check_still_the_folder(env, quarantine.source_folder, quarantine.container_name,
                                           quarantine.container_identity);
        !same) {
        return same;
    }
    return env.remove_at(quarantine.source_folder, quarantine.container_name, true);
}

// Whether the folder item holds the journal folder (or the nearest folder above it that
// exists), by identity: a journal moved along with its item could not be found again.
bool holds_journal_folder(Env& env, const PlannedSource& item, const std::string& journal_folder) {
    if (!item.is_folder || journal_folder.empty()) {
        return false;
    }
    const ItemIdentity moved{item.handle.device(), item.handle.inode()};
    std::optional<std::string> path = journal_folder;
    while (path) {
        if (auto real = env.real_path(*path)) {
            for (std::optional<std::string> at = *real; at; at = parent_of(*at)) {
                auto status = env.status(*at, false);
                if (status && status->identity() == moved) {
                    return true;
                }
                if (*at == "/") {
                    break;
                }
            }
            return false;
        }
        path = parent_of(*path);
    }
    return false;
}

bool is_folder(Env& env, const std::string& path) {
    auto status = env.status(path, false);
    return status && status->is_folder();
}

std::string unverified_text(const PlannedSource& item, const std::string& reason) {
    return "could not verify the move of " + utf8_lossy(item.source) + ": " + reason;
}

// The target did not prove to be the moved item: take it back to quarantine, then home.
std::string roll_back_unverified_target(Env& env, const PlannedSource& item,
                                        const MoveQuarantine& quarantine,
                                        const std::string& reason) {
    const std::string start = unverified_text(item, reason);
    const TargetPlace place = target_place(item);
    auto claims = claims_of(env, quarantine, kClaimAtQuarantine);
    RenameOutcome back =
        quarantine.container_fd >= 0
            ? rename_no_clobber_at(env, place.folder, place.name, quarantine.container_fd,
                                   kQuarantineName, recorder(claims))
            : rename_no_clobber_at(env, place.folder, place.name, AT_FDCWD, quarantine.quarantine);
    if (!back.renamed()) {
        std::string text = start + ". The unverified item remains at " + utf8_lossy(item.target) +
                           " because it could not be moved back to quarantine";
        if (!back.unsupported()) {
            text += ": " + back.error.text;
        }
        return text;
    }
    if (auto synced = sync_out_of_destination(env, item, quarantine); !synced) {
        env.report(
            "Vantorelk retained the move journal because the rollback rename could not be "
            "synced: " +
            synced.error().text);
    }
    auto same = verify_quarantined(env, item, quarantine);
    if (!same) {
        return start + ". The unverified item was retained at " +
               utf8_lossy(quarantine_place(env, quarantine)) + ": " + same.error().text;
    }
    auto restored = restore_quarantined_source(env, item, quarantine);
    if (!restored) {
        return start + ". The source was retained at " +
               utf8_lossy(quarantine_place(env, quarantine)) +
               " because it could not be restored: " + restored.error().text;
    }
    return start + ". The source was restored to its original location";
}

}  // namespace

void put_back_mode(Env& env, const MoveQuarantine& quarantine) {
    if (!quarantine.item_mode || quarantine.item_fd < 0) {
        return;
    }
    // Flushed before its journal goes, which would otherwise be the only record of it.
    if (auto set = put_back_folder_bits(env, quarantine.item_fd, *quarantine.item_mode, true);
        !set) {
        env.report("Vantorelk could not put back the permissions of a moved folder: " +
                   set.error().text);
    }
}

std::string quarantine_place(Env& env, const MoveQuarantine& quarantine) {
    if (quarantine.container_fd >= 0) {
        auto now = env.real_path(open_fd_path(quarantine.container_fd));
        if (now && now->starts_with("/")) {
            return join_path(*now, kQuarantineName);
        }
    }
    return quarantine.quarantine;
}

void remove_move_journal(Env& env, const std::string& journal) {
    if (auto removed = env.remove_file(journal); !removed) {
        if (removed.error().kind == ErrorKind::not_found) {
            return;
        }
        env.report("Vantorelk could not remove move journal " + utf8_lossy(journal) + ": " +
                   removed.error().text);
        return;
    }
    auto folder = parent_of(journal);
    if (!folder) {
        return;
    }
    if (auto flushed = flush_folder(env, *folder); !flushed) {
        env.report("Vantorelk could not sync move journal directory " + utf8_lossy(*folder) + ": " +
                   flushed.error().text);
    }
}

Status rewrite_move_journal(Env& env, const std::string& journal, const MoveJournalRecord& record) {
    auto json = journal_json(record);
    if (!json) {
        return fail(json.error());
    }
    auto folder = parent_of(journal);
    auto name = file_name_of(journal);
    if (!folder || !name) {
        return fail(ErrorKind::invalid_input, "the move journal has no folder");
    }
    const std::string stem = name->ends_with(".json") ? name->substr(0, name->size() - 5) : *name;
    const std::string pending = join_path(*folder, kPendingJournalPrefix + stem);
    auto fd = env.open(pending, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env, *fd);
    Status written = write_whole(env, file.get(), std::as_bytes(std::span(*json)));
    if (written) {
        written = sync_retrying(env, file.get());
    }
    file.close();
    if (written) {
        written = env.rename_replacing(pending, journal);
    }
    if (!written) {
        (void)env.remove_file(pending);
        return written;
    }
    return flush_folder(env, *folder);
}

Status JournalClaims::intend(uint64_t since_ms) {
    record_.claim = RecordedClaim{place_, since_ms, std::nullopt};
    return rewrite_move_journal(env_, journal_, record_);
}

Status JournalClaims::made(const ItemIdentity& identity) {
    if (!record_.claim) {
        return fail(ErrorKind::other, "no claim was recorded");
    }
    record_.claim->identity = identity;
    return rewrite_move_journal(env_, journal_, record_);
}

void JournalClaims::forget() {
    if (!record_.claim) {
        return;
    }
    record_.claim.reset();
    // Left recorded, the claim is known by its identity, which nothing else has.
    if (auto rewritten = rewrite_move_journal(env_, journal_, record_); !rewritten) {
        env_.report("Vantorelk could not update move journal " + utf8_lossy(journal_) + ": " +
                    rewritten.error().text);
    }
}

// The container goes first: a kill between the two leaves the journal, which the next start
// settles, never a container that nothing names.
void finish_restore_cleanup(Env& env, const MoveQuarantine& quarantine) {
    if (auto removed = remove_container(env, quarantine); !removed) {
        const std::string place =
            quarantine.container_fd >= 0
                ? parent_of(quarantine_place(env, quarantine)).value_or(quarantine.container)
                : quarantine.container;
        env.report("Vantorelk could not remove empty quarantine directory " + utf8_lossy(place) +
                   ": " + removed.error().text);
    }
    remove_move_journal(env, quarantine.journal);
}

Status restore_quarantined_source(Env& env, const PlannedSource& item,
                                  const MoveQuarantine& quarantine) {
    auto same = verify_quarantined(env, item, quarantine);
    if (!same) {
        return same;
    }
    const auto source_name = file_name_of(item.source);
    const bool held = quarantine.container_fd >= 0 && quarantine.source_folder >= 0 && source_name;
    auto claims = claims_of(env, quarantine, kClaimAtOriginal);
    RenameOutcome home =
        held ? rename_no_clobber_at(env, quarantine.container_fd, kQuarantineName,
                                    quarantine.source_folder, *source_name, recorder(claims))
             : rename_no_clobber(env, quarantine.quarantine, item.source);
    if (home.unsupported()) {
        return fail(ErrorKind::unsupported,
                    "the source filesystem does not support a safe no-clobber restore");
    }
    if (!home.renamed()) {
        return fail(home.error);
    }
    put_back_mode(env, quarantine);
    if (auto synced = sync_source_and_container(env, quarantine, false, item.source); !synced) {
        env.report("Vantorelk restored " + utf8_lossy(item.source) +
                   " but retained its move journal because the rename could not be synced: " +
                   synced.error().text);
        return {};
    }
    finish_restore_cleanup(env, quarantine);
    return {};
}

Error source_retained_error(const std::string& quarantine, const Error& error) {
    return Error{error.kind,
                 error.text + ". The original source was retained at " + utf8_lossy(quarantine),
                 error.os_code};
}

std::string rollback_failed_error(Env& env, const PlannedSource& item,
                                  const MoveQuarantine& quarantine, uint64_t completed,
                                  const Error& error) {
    std::string message = transfer_failure_message("move", item.source, completed, error);
    auto restored = restore_quarantined_source(env, item, quarantine);
    if (restored) {
        return message;
    }
    return message + ". The original source was retained at " +
           utf8_lossy(quarantine_place(env, quarantine)) + " because it could not be restored to " +
           utf8_lossy(item.source) + ": " + restored.error().text;
}

namespace {

// A selection holding the data folder (and so the move's own journals) is refused before
// anything moves.
Status refuse_holding_data_folder(Env& env, const std::vector<PlannedSource>& plan,
                                  const std::string& journal_folder) {
    for (const PlannedSource& item : plan) {
        if (holds_journal_folder(env, item, journal_folder)) {
            const std::string data_folder = parent_of(journal_folder).value_or(journal_folder);
            return vt::fail(ErrorKind::invalid_input,
                            "could not move " + utf8_lossy(item.source) + ": it holds " +
                                utf8_lossy(data_folder) +
                                ", the folder where Vantorelk keeps its data and the journals "
                                "of its moves, which must stay in place while Vantorelk runs. "
                                "Nothing was moved");
        }
    }
    return {};
}

// The journal folder and every folder above it reach the device once per run (again only if
// the folder went away meanwhile); each journal written flushes the folder itself.
Status prepare_journal_folder(Env& env, const std::string& journal_folder, bool& ready) {
    if (ready && is_folder(env, journal_folder)) {
        return {};
    }
    if (auto made = create_dir_all_durable(env, journal_folder); !made) {
        return fail(at_stage("could not make the move journal folder " + utf8_lossy(journal_folder),
                             made.error()));
    }
    ready = true;
    return {};
}

// A folder without its owner's write bit cannot be given another parent folder: it is moved
// with that bit, and its own bits, named in its journal, are put back once it is in place (or
// back home).
std::optional<uint32_t> read_only_bits(Env& env, const PlannedSource& item) {
    if (!item.is_folder) {
        return std::nullopt;
    }
    auto status = env.status_of(item.handle.fd());
    if (!status || (status->mode & S_IWUSR) != 0) {
        return std::nullopt;
    }
    return status->mode & 07777;
}

// What one item's move holds from its container's making to its end: the source's folder, in
// which the container is made, the item renamed and the container removed, whatever its path
// leads to meanwhile; the container; and the journal as written.
struct ItemMove {
    std::optional<ScopedFd> source_folder;
    std::string source_name;
    std::optional<UniqueFolder> container;
    MoveJournalRecord record;
    MoveQuarantine quarantine;
};

// Before the first rename an item gives up its container first, then its journal.
void abandon(Env& env, const ItemMove& move) {
    (void)remove_container(env, move.quarantine);
    remove_move_journal(env, move.quarantine.journal);
}

// The journal naming the container is on disk before the container exists, so no kill can
// leave a container that no journal names; the container's identity joins it before anything
// goes into the container.
Status open_container(Env& env, const PlannedSource& item, const std::string& journal_folder,
                      ItemMove& move) {
    auto parent = parent_of(item.source);
    auto source_name = file_name_of(item.source);
    if (!parent || !source_name) {
        return fail(ErrorKind::invalid_input, "source has no parent");
    }
    const auto read_only = read_only_bits(env, item);
    auto folder_fd = env.open(*parent, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!folder_fd) {
        return fail(source_changed_error(item.source, folder_fd.error()));
    }
    move.source_folder.emplace(env, *folder_fd);
    move.source_name = *source_name;
    std::string journal;
    auto write_journal_first = [&](const std::string& container_path) -> Status {
        if (!journal.empty()) {
            // That name was taken: its journal named a folder that is not ours.
            remove_move_journal(env, std::exchange(journal, {}));
        }
        move.record = {item.source, join_path(container_path, kQuarantineName), container_path,
                       item.target, read_only};
        auto json = journal_json(move.record);
        if (!json) {
            return vt::fail(ErrorKind::invalid_input, json.error().text);
        }
        auto written = write_journal(env, journal_folder, *json);
        if (!written) {
            return vt::fail(
                at_stage("could not write a move journal in " + utf8_lossy(journal_folder),
                         written.error()));
        }
        journal = std::move(*written);
        return {};
    };
    auto container = UniqueFolder::create(env, *parent, kQuarantinePrefix, write_journal_first,
                                          move.source_folder->get(), kContainerMode);
    if (!container) {
        if (!journal.empty()) {
            remove_move_journal(env, journal);
        }
        return fail(container.error());
    }
    // Never emptied as a whole: only the move's own item is ever put in it, and the container
    // goes only as the empty folder it made.
    container->release();
    move.container.emplace(std::move(*container));
    const UniqueFolder& made = *move.container;
    move.quarantine = MoveQuarantine{made.path(),      join_path(made.path(), kQuarantineName),
                                     journal,          move.source_folder->get(),
                                     made.fd(),        made.name(),
                                     *made.identity(), item.handle.fd(),
                                     read_only,        &move.record};
    // Recovery acts only on the folder with this identity: nothing else under its name.
    move.record.container_identity = move.quarantine.container_identity;
    if (auto recorded = rewrite_move_journal(env, journal, move.record); !recorded) {
        abandon(env, move);
        return fail(at_stage("could not write a move journal in " + utf8_lossy(journal_folder),
                             recorded.error()));
    }
    return {};
}

// The item, proved to be the pinned one under its name in the held folder, is renamed into its
// container; from then on only a proven end removes the container.
Status put_aside(Env& env, const PlannedSource& item, ItemMove& move) {
    const ItemIdentity pinned{item.handle.device(), item.handle.inode()};
    MoveQuarantine& quarantine = move.quarantine;
    if (auto same = verify_identity(env, pinned.device, pinned.inode, item.source); !same) {
        abandon(env, move);
        return same;
    }
    auto named = env.status_at(move.source_folder->get(), move.source_name);
    if (!named || named->identity() != pinned) {
        abandon(env, move);
        return fail(named ? source_changed_error(item.source, "filesystem identity differs")
                          : source_changed_error(item.source, named.error()));
    }
    if (quarantine.item_mode &&
        !set_mode_retrying(env, item.handle.fd(), *quarantine.item_mode | S_IWUSR)) {
        // Not the owner (nor allowed to act as one): the rename then says so itself, and there
        // are no bits to put back.
        quarantine.item_mode.reset();
    }
    auto claims = claims_of(env, quarantine, kClaimAtQuarantine);
    RenameOutcome aside =
        rename_no_clobber_at(env, move.source_folder->get(), move.source_name,
                             quarantine.container_fd, kQuarantineName, recorder(claims));
    if (!aside.renamed()) {
        put_back_mode(env, quarantine);
        abandon(env, move);
        return fail(aside.unsupported()
                        ? Error(ErrorKind::unsupported,
                                "the source filesystem does not support a safe no-clobber move")
                        : aside.error);
    }
    if (auto synced = sync_source_and_container(env, quarantine, true, item.source); !synced) {
        return fail(synced.error().kind,
                    "the source was retained at " + utf8_lossy(quarantine_place(env, quarantine)) +
                        ", but the quarantine rename could not be synced: " + synced.error().text);
    }
    if (auto same = verify_quarantined(env, item, quarantine); !same) {
        return fail(source_retained_error(quarantine_place(env, quarantine), same.error()));
    }
    return {};
}

// Why the item at the target is not the moved one, or none when it is.
std::optional<std::string> target_mismatch(Env& env, const PlannedSource& item) {
    auto target_fd = env.open(item.target, kReadOnlyItemFlags);
    if (!target_fd) {
        return target_fd.error().text;
    }
    ScopedFd target(env, *target_fd);
    auto status = env.status_of(target.get());
    if (!status) {
        return status.error().text;
    }
    if (status->device != item.handle.device() || status->inode != item.handle.inode()) {
        return std::string("destination identity differs");
    }
    return std::nullopt;
}

// From the container into the held destination folder itself (a path that leads elsewhere by
// now cannot take the item there), proved there, its own bits back, its container and journal
// gone; a failure takes it back home. The message of a failure is the whole one.
Status arrive(Env& env, const PlannedSource& item, ItemMove& move, uint64_t completed) {
    MoveQuarantine& quarantine = move.quarantine;
    if (auto planned = verify_destination(env, item); !planned) {
        return vt::fail(planned.error().kind,
                        rollback_failed_error(env, item, quarantine, completed, planned.error()));
    }
    const TargetPlace place = target_place(item);
    auto claims = claims_of(env, quarantine, kClaimAtTarget);
    RenameOutcome arrived = rename_no_clobber_at(env, quarantine.container_fd, kQuarantineName,
                                                 place.folder, place.name, recorder(claims));
    if (!arrived.renamed()) {
        Error refused =
            arrived.unsupported() ? Error(ErrorKind::unsupported, kCrossVolumeText) : arrived.error;
        return vt::fail(refused.kind,
                        rollback_failed_error(env, item, quarantine, completed, refused));
    }
    auto synced = sync_into_destination(env, item, quarantine);
    if (auto mismatch = target_mismatch(env, item)) {
        return vt::fail(ErrorKind::other,
                        roll_back_unverified_target(env, item, quarantine, *mismatch));
    }
    // Its own bits are back before the answer, whatever the flush did; the journal stays until
    // the move is on the device.
    put_back_mode(env, quarantine);
    if (!synced) {
        env.report("Vantorelk completed the move to " + utf8_lossy(item.target) +
                   " but retained its recovery journal because the rename could not be synced: " +
                   synced.error().text);
        return {};
    }
    finish_restore_cleanup(env, quarantine);
    return {};
}

// One item: still the pinned one, into a new container beside it with its journal on disk,
// then to its target.
Status move_item(Env& env, const PlannedSource& item, const std::string& journal_folder,
                 bool& journal_folder_ready, uint64_t completed) {
    auto fail_item = [&](const Error& error) {
        return vt::fail(error.kind,
                        transfer_failure_message("move", item.source, completed, error));
    };
    Status ready = verify_identity(env, item.handle.device(), item.handle.inode(), item.source);
    if (ready) {
        ready = verify_destination(env, item);
    }
    if (ready) {
        ready = prepare_journal_folder(env, journal_folder, journal_folder_ready);
    }
    if (!ready) {
        return fail_item(ready.error());
    }
    ItemMove move;
    if (auto opened = open_container(env, item, journal_folder, move); !opened) {
        return fail_item(opened.error());
    }
    if (auto aside = put_aside(env, item, move); !aside) {
        return fail_item(aside.error());
    }
    return arrive(env, item, move, completed);
}

Status move_all(Env& env, const std::vector<std::string>& sources, const std::string& destination,
                const std::string& journal_folder) {
    auto plan = plan_transfer(env, sources, destination);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (auto refused = refuse_holding_data_folder(env, *plan, journal_folder); !refused) {
        return refused;
    }
    uint64_t completed = 0;
    bool journal_folder_ready = false;
    for (const PlannedSource& item : *plan) {
        if (auto moved = move_item(env, item, journal_folder, journal_folder_ready, completed);
            !moved) {
            return moved;
        }
        ++completed;
    }
    return {};
}

}  // namespace

Status move_items(Env& env, const std::vector<std::string>& sources, const std::string& destination,
                  const std::string& journal_folder) {
    return shortened(move_all(env, sources, destination, journal_folder));
}

}  // namespace vt::transfer

#include "transfer/recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/common/os_error.h"
#include "transfer/durable.h"
#include "transfer/engine.h"
#include "transfer/fingerprint.h"
#include "transfer/move.h"
#include "transfer/paths.h"
#include "transfer/plan.h"
#include "transfer/tree_removal.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {

bool is_plain_absolute_path(std::string_view path) {
    if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/') ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    size_t start = 1;
    while (start < path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool is_quarantine_container_name(std::string_view name) {
    return is_unique_folder_name(name, kQuarantinePrefix);
}

Result<Presence> probe_path(Env& env, const std::string& path) {
    auto status = env.status(path, false);
    if (status) {
        return Presence::present;
    }
    if (status.error().kind == ErrorKind::not_found) {
        return Presence::absent;
    }
    return fail(status.error());
}

bool has_json_extension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    return name.substr(dot + 1) == "json";
}

namespace {

Result<std::string> read_journal_text(Env& env, const std::string& path) {
    auto fd = env.open(path, kReadOnlyItemFlags);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env, *fd);
    auto status = env.status_of(file.get());
    if (!status) {
        return fail(status.error());
    }
    // A folder is left to the read, which reports it; pipes and devices are never read.
    if (!status->is_regular() && !status->is_folder()) {
        return fail(ErrorKind::invalid_input, "move journal is not a regular file");
    }
    auto text = read_small_file(env, file.get(), kJournalSizeLimit);
    if (text && text->size() > kJournalSizeLimit) {
        return fail(ErrorKind::invalid_input,
                    "move journal is larger than " + std::to_string(kJournalSizeLimit) + " bytes");
    }
    return text;
}

Result<MoveJournalRecord> parse_journal_text(const std::string& text) {
    auto record = parse_journal(text);
    if (!record) {
        return fail(ErrorKind::invalid_input, record.error().text);
    }
    return *record;
}

}  // namespace

Result<MoveJournalRecord> read_move_journal(Env& env, const std::string& path) {
    auto text = read_journal_text(env, path);
    if (!text) {
        return fail(text.error());
    }
    return parse_journal_text(*text);
}

std::optional<std::string> journal_refusal(const MoveJournalRecord& record) {
    for (const std::string* path :
         {&record.original, &record.quarantine, &record.container, &record.target}) {
        if (!is_plain_absolute_path(*path)) {
            return "\"" + utf8_lossy(*path) + "\" is not a plain absolute path";
        }
    }
    auto original_folder = parent_of(record.original);
    auto original_name = file_name_of(record.original);
    auto container_folder = parent_of(record.container);
    auto container_name = file_name_of(record.container);
    if (!original_folder || !original_name) {
        return std::string("the original has no folder");
    }
    if (!container_folder || !container_name || !is_quarantine_container_name(*container_name) ||
        !same_path(*container_folder, *original_folder)) {
        return "the container is not a " + std::string(kQuarantinePrefix) +
               " folder beside the original";
    }
    if (record.quarantine != join_path(record.container, "source")) {
        return std::string("the quarantine is not the container's \"source\"");
    }
    auto target_folder = parent_of(record.target);
    if (file_name_of(record.target) != original_name || !target_folder ||
        same_path(*target_folder, *original_folder)) {
        return std::string("the target is not the original's name in another destination folder");
    }
    return std::nullopt;
}

namespace {

// Refuses a journal that is not one a move writes, with one line; nothing it names is
// touched then.
bool refused(Env& env, const std::string& journal, const MoveJournalRecord& record) {
    auto reason = journal_refusal(record);
    if (!reason && record.claim && record.claim->place != kClaimAtOriginal &&
        record.claim->place != kClaimAtQuarantine && record.claim->place != kClaimAtTarget) {
        reason = "the claim is not at one of its places";
    }
    if (!reason) {
        return false;
    }
    env.report("Vantorelk retained move journal " + utf8_lossy(journal) +
               " without acting on it: " + *reason);
    return true;
}

// An item that stays in its hidden quarantine folder is shown to the user, with where it is.
void tell_hidden(Env& env, const MoveJournalRecord& record, const std::string& reason) {
    env.tell_user("An interrupted move left " + utf8_lossy(record.original) +
                  " in the hidden folder " + utf8_lossy(record.container) + " (as \"source\"), " +
                  "because " + reason + ". Move it from there to where you want it.");
}

// An item found neither where it was, nor in its hidden folder, nor at its target: the folder
// that held it was renamed, or its drive is mounted elsewhere now, and the hidden folder went
// with it. Told with the names to look for.
void tell_unfound(Env& env, const MoveJournalRecord& record) {
    const std::string container_name = file_name_of(record.container).value_or(record.container);
    env.tell_user("An interrupted move of " + utf8_lossy(record.original) + " to " +
                  utf8_lossy(record.target) + " could not be finished: the item is not at " +
                  utf8_lossy(record.original) + ", nor in the hidden folder " +
                  utf8_lossy(record.container) + ", nor at " + utf8_lossy(record.target) +
                  ". If the folder that held it was renamed or its drive is mounted at another "
                  "place now, it is in the hidden folder \"" +
                  utf8_lossy(container_name) +
                  "\" there (as \"source\"). Move it from there to where you want it.");
}

// The container's name no longer leads to the folder the move made (another user may have
// renamed it and put something else there): nothing is done there, and the user is told.
void tell_container_replaced(Env& env, const std::string& journal, const MoveJournalRecord& record,
                             const std::string& reason) {
    env.report("Vantorelk retained move journal " + utf8_lossy(journal) +
               " without acting on it: " + reason);
    env.tell_user("An interrupted move of " + utf8_lossy(record.original) + " to " +
                  utf8_lossy(record.target) +
                  " could not be finished: " + utf8_lossy(record.container) +
                  " is no longer the hidden folder the move made, so nothing was done there. "
                  "If the item is at neither place, look for it (as \"source\") in a hidden "
                  "folder named \"" +
                  utf8_lossy(file_name_of(record.container).value_or(record.container)) +
                  "\" that is not where it was.");
}

// The places one journal's recovery acts on, each opened once: the original's folder (the
// user's own choice of folder, by its path), and the container inside it, never through a
// link, proved to be the move's own by the identity its journal recorded (by this user's
// ownership for a journal that recorded none). Every later step goes through them.
struct HeldPlaces {
    std::optional<ScopedFd> source_folder;  // none: it is gone
    std::optional<ScopedFd> container;      // none: it is gone
    std::string source_name;
    std::string container_name;
    ItemIdentity container_identity;
};

enum class Held { ready, stop };

Held hold_places(Env& env, const std::string& journal, const MoveJournalRecord& record,
                 HeldPlaces& places) {
    places.source_name = file_name_of(record.original).value_or("");
    places.container_name = file_name_of(record.container).value_or("");
    const std::string source_folder = parent_of(record.original).value_or("/");
    auto folder_fd = env.open(source_folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!folder_fd) {
        if (folder_fd.error().kind == ErrorKind::not_found ||
            folder_fd.error().os_code == ENOTDIR) {
            return Held::ready;
        }
        env.report("Vantorelk could not inspect original source " + utf8_lossy(record.original) +
                   ": " + folder_fd.error().text);
        return Held::stop;
    }
    places.source_folder.emplace(env, *folder_fd);
    auto container_fd = env.open_at(places.source_folder->get(), places.container_name,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!container_fd) {
        const Error& error = container_fd.error();
        if (error.kind == ErrorKind::not_found) {
            return Held::ready;
        }
        if (error.os_code == ELOOP || error.os_code == ENOTDIR) {
            tell_container_replaced(env, journal, record, "the container is not a folder");
        } else {
            env.report("Vantorelk retained move journal " + utf8_lossy(journal) +
                       " without acting on it: could not inspect the container: " + error.text);
        }
        return Held::stop;
    }
    ScopedFd container(env, *container_fd);
    auto status = env.status_of(container.get());
    if (!status) {
        env.report(
            "Vantorelk retained move journal " + utf8_lossy(journal) +
            " without acting on it: could not inspect the container: " + status.error().text);
        return Held::stop;
    }
    const bool ours = record.container_identity ? status->identity() == *record.container_identity
                                                : status->owner == ::geteuid();
    if (!ours) {
        tell_container_replaced(env, journal, record,
                                utf8_lossy(record.container) + " is not the folder the move made");
        return Held::stop;
    }
    places.container_identity = status->identity();
    places.container.emplace(std::move(container));
    return Held::ready;
}

int source_folder_fd(const HeldPlaces& places) {
    return places.source_folder ? places.source_folder->get() : -1;
}
int container_fd(const HeldPlaces& places) {
    return places.container ? places.container->get() : -1;
}

// What is at a name inside a held folder (nothing when the folder is gone).
Result<std::optional<FileStatus>> status_in(Env& env, int folder, const std::string& name) {
    if (folder < 0) {
        return std::optional<FileStatus>();
    }
    auto status = env.status_at(folder, name);
    if (!status) {
        if (status.error().kind == ErrorKind::not_found) {
            return std::optional<FileStatus>();
        }
        return fail(status.error());
    }
    return std::optional<FileStatus>(*status);
}

// A kill between claiming a folder's new name and the rename over the claim: the claim the
// journal records is settled, then forgotten, so that no later start judges that name again.
bool settle_claim(Env& env, const std::string& journal, MoveJournalRecord& record,
                  const HeldPlaces& places) {
    if (!record.claim) {
        return true;
    }
    const RecordedClaim& claim = *record.claim;
    bool settled = true;
    if (claim.place == kClaimAtTarget) {
        auto folder = parent_of(record.target);
        auto fd = folder ? env.open(*folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK)
                         : Result<int>(fail(ErrorKind::not_found, "no folder"));
        if (fd) {
            ScopedFd held(env, *fd);
            settled =
                settle_recorded_claim(env, held.get(), file_name_of(record.target).value_or(""),
                                      claim.since_ms, claim.identity, record.target);
        }
    } else {
        const bool original = claim.place == kClaimAtOriginal;
        const int folder = original ? source_folder_fd(places) : container_fd(places);
        if (folder >= 0) {
            settled = settle_recorded_claim(
                env, folder, original ? places.source_name : std::string(kQuarantineName),
                claim.since_ms, claim.identity, original ? record.original : record.quarantine);
        }
    }
    if (!settled) {
        return false;
    }
    record.claim.reset();
    if (auto rewritten = rewrite_move_journal(env, journal, record); !rewritten) {
        env.report("Vantorelk could not update move journal " + utf8_lossy(journal) + ": " +
                   rewritten.error().text);
        return false;
    }
    return true;
}

// A folder moved with its owner's write bit added gets its own bits back, where it is now
// (home, or at its target), as long as nothing else changed them.
void put_back_folder_mode(Env& env, const MoveJournalRecord& record, const HeldPlaces& places) {
    if (!record.mode) {
        return;
    }
    for (const bool home : {true, false}) {
        auto fd = home && places.source_folder
                      ? env.open_at(places.source_folder->get(), places.source_name,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK)
                      : env.open(home ? record.original : record.target,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd) {
            continue;
        }
        ScopedFd folder(env, *fd);
        if (auto set = put_back_folder_bits(env, folder.get(), *record.mode, true); !set) {
            env.report("Vantorelk could not put back the permissions of " +
                       utf8_lossy(home ? record.original : record.target) + ": " +
                       set.error().text);
        }
    }
}

// Removes the held container, empty by now, while its name still leads to it. A claim log a
// version before kept there is removed with it; what that log names is never touched.
Status remove_held_container(Env& env, const HeldPlaces& places) {
    if (!places.container || !places.source_folder) {
        return {};
    }
    if (auto log = env.status_at(places.container->get(), "claim"); log && log->is_regular()) {
        (void)env.remove_at(places.container->get(), "claim", false);
    }
    if (auto same = check_still_the_folder(env, places.source_folder->get(), places.container_name,
                                           places.container_identity);
        !same) {
        return same;
    }
    return env.remove_at(places.source_folder->get(), places.container_name, true);
}

bool same_file(const std::optional<FileStatus>& one, const std::optional<FileStatus>& other) {
    return one && other && !one->is_folder() && one->identity() == other->identity();
}

// Where renames cannot refuse to replace, a file is given its new name by a hard link and then
// loses the old one; a kill between the two leaves it under both. The quarantine's name is the
// one to go: the item is already at its source path (the move had not gone further, or it was
// being put back) or at its target (the move had arrived). True when that was the case here,
// whether or not it could be settled.
bool settle_second_name(Env& env, const std::string& journal, const MoveJournalRecord& record,
                        const HeldPlaces& places, const std::optional<FileStatus>& quarantined,
                        const std::optional<FileStatus>& at_source) {
    const bool home = same_file(quarantined, at_source);
    if (!home) {
        auto target = env.status(record.target, false);
        if (!same_file(quarantined, target ? std::optional<FileStatus>(*target) : std::nullopt)) {
            return false;
        }
    }
    if (auto removed = env.remove_at(container_fd(places), kQuarantineName, false);
        !removed && removed.error().kind != ErrorKind::not_found) {
        env.report("Vantorelk could not remove the second name " + utf8_lossy(record.quarantine) +
                   " of " + utf8_lossy(home ? record.original : record.target) + ": " +
                   removed.error().text);
        return true;
    }
    if (auto removed = remove_held_container(env, places);
        !removed && removed.error().kind != ErrorKind::not_found) {
        env.report("Vantorelk could not remove stale recovery directory " +
                   utf8_lossy(record.container) + ": " + removed.error().text);
    }
    remove_move_journal(env, journal);
    return true;
}

// The item is put back from the held container into the held source folder.
void restore_from_container(Env& env, const std::string& journal, MoveJournalRecord& record,
                            const HeldPlaces& places) {
    const std::string& source = record.original;
    const std::string& quarantine = record.quarantine;
    JournalClaims claims(env, journal, record, kClaimAtOriginal);
    RenameOutcome home =
        rename_no_clobber_at(env, container_fd(places), kQuarantineName, source_folder_fd(places),
                             places.source_name, &claims);
    if (home.unsupported()) {
        env.report("Vantorelk could not safely restore " + utf8_lossy(source) + " from " +
                   utf8_lossy(quarantine));
        tell_hidden(env, record,
                    "its file system cannot move it back without the risk of replacing another "
                    "item");
        return;
    }
    if (!home.renamed()) {
        env.report("Vantorelk could not restore " + utf8_lossy(source) + " from " +
                   utf8_lossy(quarantine) + ": " + home.error.text);
        tell_hidden(env, record, "it could not be moved back: " + home.error.text);
        return;
    }
    Status synced = sync_retrying(env, source_folder_fd(places));
    if (synced) {
        synced = sync_retrying(env, container_fd(places));
    }
    if (!synced) {
        env.report("Vantorelk restored " + utf8_lossy(source) +
                   " but retained its journal because the rename could not be synced: " +
                   synced.error().text);
        return;
    }
    put_back_folder_mode(env, record, places);
    // The container first: a kill between the two leaves a journal the next start settles.
    if (auto removed = remove_held_container(env, places); !removed) {
        env.report("Vantorelk restored " + utf8_lossy(source) +
                   " but could not remove recovery directory " + utf8_lossy(record.container) +
                   ": " + removed.error().text);
    }
    remove_move_journal(env, journal);
}

void settle_journal(Env& env, const std::string& journal) {
    auto text = read_journal_text(env, journal);
    if (text && text->empty()) {
        // An empty file names nothing: a run killed between creating and writing it.
        remove_move_journal(env, journal);
        return;
    }
    auto record = text ? parse_journal_text(*text) : Result<MoveJournalRecord>(fail(text.error()));
    if (!record) {
        env.report("Vantorelk could not read move journal " + utf8_lossy(journal) + ": " +
                   record.error().text);
        return;
    }
    if (refused(env, journal, *record)) {
        return;
    }
    HeldPlaces places;
    if (hold_places(env, journal, *record, places) == Held::stop) {
        return;
    }
    if (!settle_claim(env, journal, *record, places)) {
        return;
    }
    const std::string& quarantine = record->quarantine;
    const std::string& source = record->original;
    auto in_quarantine = status_in(env, container_fd(places), kQuarantineName);
    if (!in_quarantine) {
        env.report("Vantorelk could not inspect quarantined source " + utf8_lossy(quarantine) +
                   ": " + in_quarantine.error().text);
        return;
    }
    auto at_source = status_in(env, source_folder_fd(places), places.source_name);
    if (!at_source) {
        env.report("Vantorelk could not inspect original source " + utf8_lossy(source) + ": " +
                   at_source.error().text);
        return;
    }
    if (in_quarantine->has_value()) {
        if (settle_second_name(env, journal, *record, places, *in_quarantine, *at_source)) {
            return;
        }
        if (at_source->has_value()) {
            env.report("Vantorelk retained a recoverable source at " + utf8_lossy(quarantine) +
                       " because " + utf8_lossy(source) + " is occupied");
            tell_hidden(env, *record, "something else is at " + utf8_lossy(source) + " now");
            return;
        }
        restore_from_container(env, journal, *record, places);
        return;
    }
    auto at_target = probe_path(env, record->target);
    if (!at_target) {
        env.report("Vantorelk could not inspect move target " + utf8_lossy(record->target) + ": " +
                   at_target.error().text);
        return;
    }
    if (!at_source->has_value() && *at_target == Presence::absent) {
        env.report("Vantorelk retained unresolved move journal " + utf8_lossy(journal) +
                   " because the source, quarantine, and target are all unavailable");
        tell_unfound(env, *record);
        return;
    }
    put_back_folder_mode(env, *record, places);
    if (auto removed = remove_held_container(env, places);
        !removed && removed.error().kind != ErrorKind::not_found) {
        env.report("Vantorelk could not remove stale recovery directory " +
                   utf8_lossy(record->container) + ": " + removed.error().text);
    }
    remove_move_journal(env, journal);
}

}  // namespace

Status recover_interrupted_moves(Env& env, const std::string& journal_folder) {
    auto names = sorted_journal_names(env, journal_folder);
    if (!names) {
        return fail(names.error());
    }
    for (const auto& name : *names) {
        if (name.starts_with(std::string(kPendingJournalPrefix) + "move-")) {
            // Killed before it was whole: no container was made for it yet.
            (void)env.remove_file(join_path(journal_folder, name));
            continue;
        }
        if (has_json_extension(name)) {
            settle_journal(env, join_path(journal_folder, name));
        }
    }
    return {};
}

namespace {

int flock_retrying(int fd, int operation) {
    int locked;
    do {
        locked = ::flock(fd, operation | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked;
}

// An instance holds the lock alone only for its start-up recovery; ten seconds outlasts
// that on a slow disk without holding up this start for long when it is stuck.
bool wait_for_shared(int fd) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flock_retrying(fd, LOCK_SH) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

JournalOwnership JournalOwnership::take(const std::string& lock_path) {
    const std::string shown = utf8_lossy(lock_path);
    // O_NOFOLLOW and O_NONBLOCK: a link, a pipe or a folder in its place is refused at once.
    int fd =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return {-1, "could not open " + shown + ": " + os_error_text(errno)};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return {-1, shown + " is not a file of this user"};
    }
    if (flock_retrying(fd, LOCK_EX) == 0) {
        return {fd, std::nullopt};
    }
    const int errnum = errno;
    if (errnum != EWOULDBLOCK) {
        ::close(fd);
        return {-1, "could not lock " + shown + ": " + os_error_text(errnum)};
    }
    // Shared with the instances already running, so that a start after they end still
    // leaves this one's work alone. One of them may still hold it alone while it recovers:
    // it shares the lock once that is done, so wait a while for it rather than run unseen.
    if (!wait_for_shared(fd)) {
        ::close(fd);
        fd = -1;
    }
    return {fd, "another instance holds " + shown};
}

JournalOwnership::JournalOwnership(JournalOwnership&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), refusal_(std::move(other.refusal_)) {}

JournalOwnership::~JournalOwnership() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void JournalOwnership::share() {
    if (fd_ >= 0 && !refusal_) {
        (void)flock_retrying(fd_, LOCK_SH);
    }
}

}  // namespace vt::transfer

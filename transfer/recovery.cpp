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
    std::string text;
    std::vector<std::byte> buffer(64 * 1024);
    while (true) {
        auto got = env.read(file.get(), buffer);
        if (!got) {
            if (got.error().os_code == EINTR) {
                continue;
            }
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), *got);
        if (text.size() > kJournalSizeLimit) {
            return fail(ErrorKind::invalid_input, "move journal is larger than " +
                                                      std::to_string(kJournalSizeLimit) + " bytes");
        }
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

// Refuses a journal that is not one a move writes, or whose container is no longer a folder,
// with one line; nothing it names is touched then.
bool refused(Env& env, const std::string& journal, const MoveJournalRecord& record) {
    auto reason = journal_refusal(record);
    if (!reason) {
        auto container = env.status(record.container, false);
        if (container && !container->is_folder()) {
            reason = "the container is not a folder";
        } else if (!container && container.error().kind != ErrorKind::not_found) {
            reason = "could not inspect the container: " + container.error().text;
        }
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

// A folder moved with its owner's write bit added gets its own bits back, where it is now
// (home, or at its target), as long as nothing else changed them.
void put_back_folder_mode(Env& env, const MoveJournalRecord& record) {
    if (!record.mode) {
        return;
    }
    for (const std::string* path : {&record.original, &record.target}) {
        auto fd = env.open(*path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd) {
            continue;
        }
        ScopedFd folder(env, *fd);
        auto status = env.status_of(folder.get());
        if (status && (status->mode & 07777) == (*record.mode | S_IWUSR)) {
            auto set = set_mode_retrying(env, folder.get(), *record.mode);
            if (set) {
                set = sync_retrying(env, folder.get());
            }
            if (!set) {
                env.report("Vantorelk could not put back the permissions of " + utf8_lossy(*path) +
                           ": " + set.error().text);
            }
        }
    }
}

// The same file (not a folder) under both names: one item, not two.
bool same_file(Env& env, const std::string& one, const std::string& other) {
    auto first = env.status(one, false);
    auto second = env.status(other, false);
    return first && second && !first->is_folder() && first->device == second->device &&
           first->inode == second->inode;
}

// Where renames cannot refuse to replace, a file is given its new name by a hard link and then
// loses the old one; a kill between the two leaves it under both. The quarantine's name is the
// one to go: the item is already at its source path (the move had not gone further, or it was
// being put back) or at its target (the move had arrived). True when that was the case here,
// whether or not it could be settled.
bool settle_second_name(Env& env, const std::string& journal, const MoveJournalRecord& record) {
    const bool at_source = same_file(env, record.quarantine, record.original);
    if (!at_source && !same_file(env, record.quarantine, record.target)) {
        return false;
    }
    if (auto removed = env.remove_file(record.quarantine);
        !removed && removed.error().kind != ErrorKind::not_found) {
        env.report("Vantorelk could not remove the second name " + utf8_lossy(record.quarantine) +
                   " of " + utf8_lossy(at_source ? record.original : record.target) + ": " +
                   removed.error().text);
        return true;
    }
    if (auto removed = env.remove_folder(record.container);
        !removed && removed.error().kind != ErrorKind::not_found) {
        env.report("Vantorelk could not remove stale recovery directory " +
                   utf8_lossy(record.container) + ": " + removed.error().text);
    }
    remove_move_journal(env, journal);
    return true;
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
    // A kill between claiming a folder's new name and the rename over the claim.
    settle_claim_log(env, record->container);
    const std::string& quarantine = record->quarantine;
    const std::string& source = record->original;
    auto in_quarantine = probe_path(env, quarantine);
    if (!in_quarantine) {
        env.report("Vantorelk could not inspect quarantined source " + utf8_lossy(quarantine) +
                   ": " + in_quarantine.error().text);
        return;
    }
    auto at_source = probe_path(env, source);
    if (!at_source) {
        env.report("Vantorelk could not inspect original source " + utf8_lossy(source) + ": " +
                   at_source.error().text);
        return;
    }
    if (*in_quarantine == Presence::present) {
        if (settle_second_name(env, journal, *record)) {
            return;
        }
        if (*at_source == Presence::present) {
            env.report("Vantorelk retained a recoverable source at " + utf8_lossy(quarantine) +
                       " because " + utf8_lossy(source) + " is occupied");
            tell_hidden(env, *record, "something else is at " + utf8_lossy(source) + " now");
            return;
        }
        auto container_fd =
            env.open(record->container, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        std::optional<ScopedFd> log_folder;
        if (container_fd) {
            log_folder.emplace(env, *container_fd);
        }
        RenameOutcome home =
            rename_no_clobber_at(env, AT_FDCWD, quarantine, AT_FDCWD, source,
                                 ClaimLog{log_folder ? log_folder->get() : -1, true});
        log_folder.reset();
        if (home.unsupported()) {
            env.report("Vantorelk could not safely restore " + utf8_lossy(source) + " from " +
                       utf8_lossy(quarantine));
            tell_hidden(env, *record,
                        "its file system cannot move it back without the risk of replacing "
                        "another item");
            return;
        }
        if (!home.renamed()) {
            env.report("Vantorelk could not restore " + utf8_lossy(source) + " from " +
                       utf8_lossy(quarantine) + ": " + home.error.text);
            tell_hidden(env, *record, "it could not be moved back: " + home.error.text);
            return;
        }
        if (auto synced = sync_rename_parents(env, quarantine, source); !synced) {
            env.report("Vantorelk restored " + utf8_lossy(source) +
                       " but retained its journal because the rename could not be synced: " +
                       synced.error().text);
            return;
        }
        put_back_folder_mode(env, *record);
        // The container first: a kill between the two leaves a journal the next start settles.
        if (auto removed = env.remove_folder(record->container); !removed) {
            env.report("Vantorelk restored " + utf8_lossy(source) +
                       " but could not remove recovery directory " + utf8_lossy(record->container) +
                       ": " + removed.error().text);
        }
        remove_move_journal(env, journal);
        return;
    }
    auto at_target = probe_path(env, record->target);
    if (!at_target) {
        env.report("Vantorelk could not inspect move target " + utf8_lossy(record->target) + ": " +
                   at_target.error().text);
        return;
    }
    if (*at_source == Presence::absent && *at_target == Presence::absent) {
        env.report("Vantorelk retained unresolved move journal " + utf8_lossy(journal) +
                   " because the source, quarantine, and target are all unavailable");
        tell_unfound(env, *record);
        return;
    }
    put_back_folder_mode(env, *record);
    if (auto removed = env.remove_folder(record->container);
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

/*
 * Keeps a recovery record of each copy's staging folder in a journal folder, and on a later run
 * removes the staging folders that a killed copy left behind. A CopyRunRecord owns one record
 * file: the first name_staging creates it durably under a pending name. Later name_staging calls
 * rewrite it in place, while changes to the claim or the deferred mode replace it whole through a
 * pending file and a rename. A record is a magic string followed by NUL-terminated fields;
 * parse_copy_record also reads two older, shorter forms. recover_interrupted_copies walks the
 * journal and, for each record, puts back a deferred folder mode and settles a recorded claim. It
 * then removes the staging folder only when it is the one the copy made, and finally drops the
 * record.
 */
#include "transfer/copy_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "transfer/copy.h"
#include "transfer/durable.h"
#include "transfer/fingerprint.h"
#include "transfer/paths.h"
#include "transfer/tree_removal.h"

namespace vt::transfer {
namespace {

// With this magic a record has 13 fields: the magic, destination, staging name, staging device and
// inode, claim name, claim time, claim device and inode, deferred name, mode, and deferred device
// and inode.
constexpr std::string_view kRecordMagic = "vantorelk copy record 3";
// The versions before named no claim, and before that no identity; their records are still
// read.
constexpr std::string_view kRecordMagicWithoutClaim = "vantorelk copy record 2";
// The oldest form has 3 fields (magic, destination, staging name); the claim-less form has 5,
// adding the staging device and inode.
constexpr std::string_view kRecordMagicWithoutIdentity = "vantorelk copy record 1";
// The claim log a version before kept inside the staging folder: only ever removed with the
// folder, never read.
constexpr std::string_view kOldClaimLogName = "claim";
// Device and inode in a fixed width, so that a record rewritten in place keeps its length;
// an inode of 0, which names no item, stands for an identity not known yet.
constexpr size_t kIdentityDigits = 16;
// O_NOFOLLOW makes a symbolic link at the opened name fail with ELOOP rather than be followed,
// which remove_recorded_staging relies on.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
// A record is written under this prefix and renamed once it is whole and on the device.
constexpr const char* kPendingPrefix = ".pending-";
constexpr int kRecordNameAttempts = 1000;

// Shared by every record in the process, so two names drawn in the same millisecond by the same
// process still differ.
std::atomic<uint32_t> record_sequence{0};

// Rejects anything that is not a regular file, or that is over the size limit, before reading; the
// size is checked again on the bytes read, since the file may have changed between the two steps.
Result<std::string> read_record_file(Env& env, const std::string& path) {
    auto fd = env.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env, *fd);
    auto status = env.status_of(file.get());
    if (!status) {
        return fail(status.error());
    }
    if (!status->is_regular() || status->size > kCopyRecordSizeLimit) {
        return fail(ErrorKind::invalid_input, "not a copy journal");
    }
    auto bytes = read_small_file(env, file.get(), kCopyRecordSizeLimit);
    if (bytes && bytes->size() > kCopyRecordSizeLimit) {
        return fail(ErrorKind::invalid_input, "not a copy journal");
    }
    return bytes;
}

// True only for a name that is a single folder entry: not empty, not "." or "..", and without '/'
// or NUL (the view holds both characters).
bool is_single_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Always exactly 16 lowercase hex digits, zero-padded: inode 0x1f2 becomes "00000000000001f2", so
// every identity field has the same length.
std::string hex_field(uint64_t value) {
    char digits[kIdentityDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

// Accepts exactly 16 lowercase hex digits; sixteen digits always fit in 64 bits, so the from_chars
// result needs no check. Uppercase or short text yields nullopt.
std::optional<uint64_t> parse_hex_field(const std::string& text) {
    if (text.size() != kIdentityDigits ||
        text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// Whether the folder open as `fd` is the staging folder the record's copy made: no other user
// can make a folder of this user's.
Result<bool> made_by_the_copy(Env& env, const CopyRecord& record, int fd) {
    // With a recorded identity, only the folder with that device and inode matches. Without one
    // (an oldest-form record, or one written before the identity was known), the folder must be
    // owned by this effective user and hold nothing but the payload or the old claim log; an empty
    // folder qualifies.
    auto status = env.status_of(fd);
    if (!status) {
        return fail(status.error());
    }
    if (record.identity) {
        return status->identity() == *record.identity;
    }
    if (status->owner != ::geteuid()) {
        return false;
    }
    auto names = env.list_open_folder(fd);
    if (!names) {
        return fail(names.error());
    }
    return std::ranges::all_of(*names, [](const std::string& name) {
        return name == kPayloadName || name == kOldClaimLogName;
    });
}

// A kill between putting a read-only top folder in place and giving it its own bits: the
// copy with the recorded identity gets them, when it still has the bits it was put there with.
void put_back_deferred_mode(Env& env, int destination, const CopyRecord& record) {
    // Callers only come here when record.deferred is set. A missing name or another identity means
    // the folder is not that copy, so nothing is changed; a failure to set the bits is only
    // reported.
    const DeferredMode& deferred = *record.deferred;
    auto fd = env.open_at(destination, deferred.name, kFolderFlags);
    if (!fd) {
        return;
    }
    ScopedFd folder(env, *fd);
    auto status = env.status_of(folder.get());
    if (!status || status->identity() != deferred.identity) {
        return;
    }
    if (auto set = put_back_folder_bits(env, folder.get(), deferred.mode, false); !set) {
        env.report("Vantorelk could not put back the permissions of " +
                   utf8_lossy(join_path(record.destination, deferred.name)) + ": " +
                   set.error().text);
    }
}

// Removes the staging folder a record names; true when nothing of it is left, or when what
// has its name is not that folder and is left alone.
bool remove_recorded_staging(Env& env, const CopyRecord& record) {
    // True lets the caller delete the record; false keeps it for a later run.
    const std::string staging = join_path(record.destination, record.staging_name);
    auto destination_fd = env.open(record.destination, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!destination_fd) {
        // A destination that is gone or no longer a folder can hold nothing of the staging folder.
        if (destination_fd.error().os_code == ENOENT || destination_fd.error().os_code == ENOTDIR) {
            return true;
        }
        env.report("Vantorelk could not open the destination of an interrupted copy " +
                   utf8_lossy(record.destination) + ": " + destination_fd.error().text);
        return false;
    }
    ScopedFd destination(env, *destination_fd);
    // The deferred mode and the claim are settled before the staging folder goes; a claim that
    // cannot be settled keeps the record so that it is tried again.
    if (record.deferred) {
        put_back_deferred_mode(env, destination.get(), record);
    }
    // A kill between claiming the target's name and the rename over the claim.
    if (record.claim && !settle_recorded_claim(env, destination.get(), record.claim->name,
                                               record.claim->since_ms, record.claim->identity,
                                               join_path(record.destination, record.claim->name))) {
        return false;
    }
    auto left_in_place = [&] {
        env.report("Vantorelk left " + utf8_lossy(staging) +
                   " in place because it is not a staging directory");
        return true;
    };
    auto cannot_inspect = [&](const Error& error) {
        env.report("Vantorelk could not inspect staging directory " + utf8_lossy(staging) + ": " +
                   error.text);
        return false;
    };
    // Opened by name under the destination's descriptor without following links: ELOOP (a link) or
    // ENOTDIR (not a folder) means another item has the name, which is left alone and counts as
    // done.
    auto folder_fd = env.open_at(destination.get(), record.staging_name, kFolderFlags);
    if (!folder_fd) {
        const Error& error = folder_fd.error();
        if (error.kind == ErrorKind::not_found) {
            return true;
        }
        if (error.os_code == ELOOP || error.os_code == ENOTDIR) {
            return left_in_place();
        }
        return cannot_inspect(error);
    }
    ScopedFd folder(env, *folder_fd);
    auto ours = made_by_the_copy(env, record, folder.get());
    if (!ours) {
        return cannot_inspect(ours.error());
    }
    if (!*ours) {
        return left_in_place();
    }
    // The folder is removed through the descriptor that was checked, so the item that passed
    // made_by_the_copy is the item removed.
    if (auto removed =
            remove_held_folder(env, destination.get(), record.staging_name, folder.get());
        !removed) {
        env.report("Vantorelk could not remove the staging directory of an interrupted copy " +
                   utf8_lossy(staging) + ": " + removed.error().text);
        return false;
    }
    return true;
}

}  // namespace

// Absent parts are written as zero-filled hex fields and empty names; an inode of 0 reads back as
// no identity, and an empty name as no claim or deferred mode. Every field, the last one included,
// is preceded by a NUL, and a final NUL ends the record.
std::string copy_record_bytes(const CopyRecord& record) {
    const ItemIdentity identity = record.identity.value_or(ItemIdentity{});
    const CopyClaim claim = record.claim.value_or(CopyClaim{});
    const ItemIdentity claimed = claim.identity.value_or(ItemIdentity{});
    const DeferredMode deferred = record.deferred.value_or(DeferredMode{});
    std::string bytes(kRecordMagic);
    for (const std::string& field :
         {record.destination, record.staging_name,
          hex_field(static_cast<uint64_t>(identity.device)), hex_field(identity.inode), claim.name,
          hex_field(claim.since_ms), hex_field(static_cast<uint64_t>(claimed.device)),
          hex_field(claimed.inode), deferred.name, hex_field(deferred.mode),
          hex_field(static_cast<uint64_t>(deferred.identity.device)),
          hex_field(deferred.identity.inode)}) {
        bytes += '\0';
        bytes += field;
    }
    bytes += '\0';
    return bytes;
}

// Every field must end in a NUL; trailing bytes without one mean a record cut short.
std::optional<CopyRecord> parse_copy_record(const std::string& bytes) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            return std::nullopt;  // cut short
        }
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    // The form is chosen by the field count and magic together: 3 fields with the oldest magic, 5
    // with the claim-less one, otherwise exactly 13 with the current one.
    const bool without_identity = fields.size() == 3 && fields[0] == kRecordMagicWithoutIdentity;
    const bool without_claim = fields.size() == 5 && fields[0] == kRecordMagicWithoutClaim;
    if (!without_identity && !without_claim && (fields.size() != 13 || fields[0] != kRecordMagic)) {
        return std::nullopt;
    }
    // An inode of 0 names no item: an identity not known yet.
    auto identity_at = [&](size_t at, std::optional<ItemIdentity>& identity) {
        auto device = parse_hex_field(fields[at]);
        auto inode = parse_hex_field(fields[at + 1]);
        if (device && inode && *inode != 0) {
            identity = ItemIdentity{static_cast<int64_t>(*device), *inode};
        }
        return device && inode;
    };
    // fields[1] and fields[2] are the destination and staging name in every form.
    CopyRecord record{fields[1], fields[2], std::nullopt, std::nullopt, std::nullopt};
    if (!without_identity && !identity_at(3, record.identity)) {
        return std::nullopt;
    }
    // An empty claim name means no claim. A claim with a zero inode keeps no identity: it was
    // intended, but no item was made for it yet.
    if (!without_identity && !without_claim && !fields[5].empty()) {
        CopyClaim claim{fields[5], 0, std::nullopt};
        auto since = parse_hex_field(fields[6]);
        if (!since || !identity_at(7, claim.identity) || !is_single_name(claim.name)) {
            return std::nullopt;
        }
        claim.since_ms = *since;
        record.claim = std::move(claim);
    }
    if (!without_identity && !without_claim && !fields[9].empty()) {
        auto mode = parse_hex_field(fields[10]);
        std::optional<ItemIdentity> identity;
        // A deferred mode needs a known identity (non-zero inode), a mode within 07777, and a
        // single-entry name.
        if (!mode || *mode > 07777 || !identity_at(11, identity) || !identity ||
            !is_single_name(fields[9])) {
            return std::nullopt;
        }
        record.deferred = DeferredMode{fields[9], *identity, static_cast<uint32_t>(*mode)};
    }
    // Recovery opens only a name of the staging pattern, under an absolute destination.
    if (!record.destination.starts_with('/') ||
        !is_unique_folder_name(record.staging_name, kStagingPrefix)) {
        return std::nullopt;
    }
    return record;
}

CopyRunRecord::CopyRunRecord(Env& env, std::string journal_folder)
    : env_(env), folder_(std::move(journal_folder)) {}

// The file is closed before it is removed; only a process that ends before this runs leaves a
// record for recovery.
CopyRunRecord::~CopyRunRecord() {
    file_.reset();
    if (!path_.empty()) {
        (void)env_.remove_file(path_);
    }
}

// Clearing folder_ makes every later name_staging and replace_record return at once, so the copy
// goes on with no record.
void CopyRunRecord::give_up(const Error& error) {
    env_.report("Vantorelk copies without a recovery record because the copy journal in " +
                utf8_lossy(folder_) + " could not be written: " + error.text);
    file_.reset();
    if (!path_.empty()) {
        (void)env_.remove_file(std::exchange(path_, {}));
    }
    folder_.clear();
}

// Starts a new record for this staging folder, with no claim and no deferred mode.
void CopyRunRecord::name_staging(const std::string& destination, const std::string& staging_name,
                                 std::optional<ItemIdentity> identity) {
    if (folder_.empty()) {
        return;
    }
    current_ = CopyRecord{destination, staging_name, identity, std::nullopt, std::nullopt};
    const std::string bytes = copy_record_bytes(current_);
    const auto data = std::as_bytes(std::span(bytes));
    // resize truncates whatever a longer earlier record, such as one holding a claim name, left
    // past the new end.
    if (file_) {
        // Every staging name and identity has the same length, so the record is never seen half
        // rewritten.
        auto start = env_.seek(file_->get(), 0, SEEK_SET);
        Status rewritten = start ? Status{} : fail(start.error());
        if (rewritten) {
            rewritten = write_whole(env_, file_->get(), data);
        }
        if (rewritten) {
            rewritten = env_.resize(file_->get(), bytes.size());
        }
        if (!rewritten) {
            give_up(rewritten.error());
        }
        return;
    }
    // pid 412, time 9000 ms and sequence 3 give "<prefix>412-9000-3", written first as
    // ".pending-<prefix>412-9000-3".
    auto next_names = [this] {
        std::string name = kCopyRecordPrefix + std::to_string(env_.process_id()) + "-" +
                           std::to_string(env_.wall_clock_ms()) + "-" +
                           std::to_string(record_sequence.fetch_add(1));
        return RecordNames{kPendingPrefix + name, name};
    };
    auto written = write_new_durable_file(env_, folder_, next_names, data, kRecordNameAttempts,
                                          "could not allocate a unique copy journal");
    if (!written) {
        give_up(written.error());
        return;
    }
    path_ = std::move(written->path);
    file_.emplace(std::move(written->file));
}

// Replaces the whole record, because the claim's name may change its length.
Status CopyRunRecord::record_claim(std::optional<CopyClaim> claim) {
    current_.claim = std::move(claim);
    return replace_record();
}

Status CopyRunRecord::record_deferred_mode(std::optional<DeferredMode> deferred) {
    current_.deferred = std::move(deferred);
    return replace_record();
}

// Does nothing with no journal or before the first record exists. Writing, syncing, renaming and
// then flushing the folder keeps the old record in place until the new one is whole on the device.
// On failure the pending file is removed, the old record stays, and the error goes back to the
// caller.
Status CopyRunRecord::replace_record() {
    if (folder_.empty() || path_.empty()) {
        return {};
    }
    const std::string bytes = copy_record_bytes(current_);
    // A claim's path is of any length: the record is replaced whole, never rewritten in place.
    const std::string pending =
        join_path(folder_, kPendingPrefix + file_name_of(path_).value_or(path_));
    auto fd = env_.open(pending, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env_, *fd);
    Status written = write_whole(env_, file.get(), std::as_bytes(std::span(bytes)));
    if (written) {
        written = sync_retrying(env_, file.get());
    }
    if (written) {
        written = env_.rename_replacing(pending, path_);
    }
    if (written) {
        written = flush_folder(env_, folder_);
    }
    if (!written) {
        (void)env_.remove_file(pending);
        return written;
    }
    // The old descriptor refers to the replaced file; later in-place rewrites by name_staging must
    // go to the new one.
    file_.emplace(std::move(file));
    return {};
}

// Records the claim without an identity before the name is claimed; since_ms_ is kept so that made
// can repeat it.
Status RecordedClaims::intend(uint64_t since_ms) {
    since_ms_ = since_ms;
    return record_.record_claim(CopyClaim{name_, since_ms, std::nullopt});
}

// Once the claim item exists, its identity lets recovery tell it apart from any other item.
Status RecordedClaims::made(const ItemIdentity& identity) {
    return record_.record_claim(CopyClaim{name_, since_ms_, identity});
}

void RecordedClaims::forget() {
    // Left recorded, the claim is known by its identity, which nothing else has; the next item's
    // name replaces it in any case.
    (void)record_.record_claim(std::nullopt);
}

// The callback records each name that UniqueFolder::create draws under this parent, before the
// folder's identity is known.
Result<UniqueFolder> create_recorded_staging(Env& env, CopyRunRecord& record,
                                             const std::string& parent, int parent_fd) {
    auto record_first = [&](const std::string& path) -> Status {
        auto name = file_name_of(path);
        if (!name) {
            return fail(ErrorKind::invalid_input, "staging folder has no name");
        }
        // A name drawn again (the last was taken) replaces the last one in the record.
        record.name_staging(parent, *name);
        return {};
    };
    auto staging = UniqueFolder::create(env, parent, kStagingPrefix, record_first, parent_fd,
                                        kPrivateFolderMode);
    // When the identity is known, it is rewritten in place; otherwise the record keeps a zero
    // inode, and recovery falls back on the owner and contents check.
    if (staging && staging->identity()) {
        record.name_staging(parent, staging->name(), *staging->identity());
    }
    return staging;
}

// Fails only when the journal cannot be listed; any problem with a single record is reported and
// that record is left for a later run.
Status recover_interrupted_copies(Env& env, const std::string& journal_folder) {
    auto names = sorted_journal_names(env, journal_folder);
    if (!names) {
        return fail(names.error());
    }
    for (const std::string& name : *names) {
        const std::string path = join_path(journal_folder, name);
        // A pending file was never renamed to a record name, so no staging folder was recorded for
        // it.
        if (name.starts_with(kPendingPrefix)) {
            // Killed while it was written: its staging folder was never made.
            (void)env.remove_file(path);
            continue;
        }
        if (!name.starts_with(kCopyRecordPrefix)) {
            continue;
        }
        auto bytes = read_record_file(env, path);
        auto record = bytes ? parse_copy_record(*bytes) : std::nullopt;
        if (!record) {
            env.report("Vantorelk could not read copy journal " + utf8_lossy(path) + ": " +
                       (bytes ? std::string("not a copy journal") : bytes.error().text));
            continue;
        }
        // A record is deleted only once nothing of its staging folder is left; a record already
        // gone counts as deleted.
        if (remove_recorded_staging(env, *record)) {
            if (auto removed = env.remove_file(path);
                !removed && removed.error().kind != ErrorKind::not_found) {
                env.report("Vantorelk could not remove copy journal " + utf8_lossy(path) + ": " +
                           removed.error().text);
            }
        }
    }
    return {};
}

}  // namespace vt::transfer

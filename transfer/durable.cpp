/*
 * Renames that never replace an existing item, with fallbacks where the system rename cannot
 * refuse a taken name: a hard link and then the removal of the old name for files, and for folders
 * an empty folder made under the target name and then a rename over it. A ClaimRecorder records
 * that claim's intent and identity, so that settle_recorded_claim can later remove a claim a kill
 * left. Around these sit mode changes, syncs, writes and reads that are repeated while a signal
 * interrupts them, and folder creation with missing parents. write_new_durable_file builds on
 * them: it writes and flushes a file under a pending name, gives it its own name through
 * rename_no_clobber, then flushes the folder.
 */
#include "transfer/durable.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "transfer/fingerprint.h"
#include "transfer/paths.h"
#include "transfer/tree_removal.h"

namespace vt::transfer {

namespace {

// Codes meaning the volume or call cannot do the operation at all, rather than failing this once;
// an invalid_input error with no system code counts too.
bool is_unsupported(const Error& error) {
    return error.os_code == EXDEV || error.os_code == EINVAL || error.os_code == EOPNOTSUPP ||
           error.os_code == ENOSYS ||
           (error.os_code == 0 && error.kind == ErrorKind::invalid_input);
}

// AT_FDCWD means `name` is a whole path removed by path; otherwise it is removed inside the open
// folder as a non-folder.
Status remove_name(Env& env, int folder, const std::string& name) {
    return folder == AT_FDCWD ? env.remove_file(name) : env.remove_at(folder, name, false);
}

// Where the file system has no rename that refuses a taken name (FUSE file systems such as
// ntfs-3g, NFS), a hard link under the new name, which refuses a taken name as well, and
// then the removal of the old name are that rename for anything but a folder. Unsupported,
// with the rename's own error, where the file system makes no hard links either. A kill
// between the two leaves the item under both names; recovery knows it by its identity.
RenameOutcome link_then_unlink(Env& env, int from_folder, const std::string& from, int to_folder,
                               const std::string& to, const Error& refused) {
    // The link refuses a taken name, so it is the no-replace check; the old name is removed only
    // after it succeeds.
    auto linked = env.hard_link_at(from_folder, from, to_folder, to);
    if (!linked) {
        const int code = linked.error().os_code;
        // Where links are refused for this item or volume, the caller gets the rename's own error
        // `refused`, not the link's.
        if (code == EPERM || code == EMLINK || is_unsupported(linked.error())) {
            return {RenameOutcome::Kind::unsupported, refused};
        }
        return {RenameOutcome::Kind::error, linked.error()};
    }
    // When the old name cannot go, the new link is removed again (result ignored), so the item
    // keeps one name.
    if (auto removed = remove_name(env, from_folder, from); !removed) {
        (void)remove_name(env, to_folder, to);
        return {RenameOutcome::Kind::error, removed.error()};
    }
    return {};
}

// A folder given a taken name's place by a claim and a rename over it (ClaimRecorder).
RenameOutcome claim_then_rename(Env& env, int from_folder, const std::string& from, int to_folder,
                                const std::string& to, ClaimRecorder* claims,
                                const Error& refused) {
    // Called on every path that ends the claim, so the record does not keep a claim that is
    // settled.
    auto forget = [&] {
        if (claims) {
            claims->forget();
        }
    };
    if (claims) {
        // The intent is recorded before the claim folder exists, with the wall clock that recovery
        // compares against when no identity was recorded; a failure here returns before anything
        // is made.
        if (auto intended = claims->intend(env.wall_clock_ms()); !intended) {
            return {RenameOutcome::Kind::error, intended.error()};
        }
    }
    auto taken_meanwhile = [&] {
        forget();
        return RenameOutcome{
            RenameOutcome::Kind::error,
            Error(ErrorKind::already_exists, "the claimed name was taken meanwhile")};
    };
    // Making the folder refuses a taken name, so success means the name was free; 0700 keeps the
    // claim private.
    if (auto claimed = env.make_folder_at(to_folder, to, 0700); !claimed) {
        forget();
        return {is_unsupported(claimed.error()) ? RenameOutcome::Kind::unsupported
                                                : RenameOutcome::Kind::error,
                is_unsupported(claimed.error()) ? refused : claimed.error()};
    }
    // Something replacing the claim between its creation and this status is not a folder; it is
    // left alone and reported as taken.
    auto made = env.status_at(to_folder, to);
    if (!made || !made->is_folder()) {
        if (!made) {
            forget();
            return {RenameOutcome::Kind::error, made.error()};
        }
        return taken_meanwhile();
    }
    const ItemIdentity claim = made->identity();
    // The claim is removed only while the name still shows the claim's identity, and the folder
    // removal fails unless it is still empty.
    auto give_up = [&](const Error& error) {
        if (auto now = env.status_at(to_folder, to);
            now && now->is_folder() && now->identity() == claim) {
            (void)env.remove_at(to_folder, to, true);  // refused unless still empty
        }
        forget();
        return RenameOutcome{RenameOutcome::Kind::error, error};
    };
    if (claims) {
        // A claim whose identity cannot be recorded is taken back rather than left unrecorded.
        if (auto recorded = claims->made(claim); !recorded) {
            return give_up(recorded.error());
        }
    }
    // Over nothing but the claim: a folder that is not empty, or a file, put in its place
    // meanwhile makes the rename fail (ENOTEMPTY, ENOTDIR) and stays as it is.
    auto now = env.status_at(to_folder, to);
    // Checked again just before the rename; a replaced claim is left as it is.
    if (!now || !now->is_folder() || now->identity() != claim) {
        return taken_meanwhile();
    }
    if (auto renamed = env.rename_over_at(from_folder, from, to_folder, to); !renamed) {
        const int code = renamed.error().os_code;
        // These codes mean something other than the empty claim holds the name now, so the name is
        // left untouched.
        if (code == ENOTEMPTY || code == EEXIST || code == ENOTDIR || code == EISDIR) {
            return taken_meanwhile();
        }
        auto outcome = give_up(renamed.error());
        // The claim is removed first either way; only the kind and error reported change for an
        // unsupported rename.
        if (is_unsupported(renamed.error())) {
            outcome = {RenameOutcome::Kind::unsupported, refused};
        }
        return outcome;
    }
    // The rename consumed the claim, so there is nothing left for recovery to remove.
    forget();
    return {};
}

// By path beside AT_FDCWD, otherwise inside the open folder.
bool is_folder_at(Env& env, int folder, const std::string& name) {
    auto status = folder == AT_FDCWD ? env.status(name, false) : env.status_at(folder, name);
    return status && status->is_folder();
}

}  // namespace

bool settle_recorded_claim(Env& env, int folder, const std::string& name, uint64_t since_ms,
                           const std::optional<ItemIdentity>& identity, const std::string& shown) {
    auto cannot = [&](const Error& error) {
        env.report("Vantorelk could not remove the claimed name " + utf8_lossy(shown) + ": " +
                   error.text);
        return false;
    };
    // O_DIRECTORY and O_NOFOLLOW make a file or link under the name fail to open, so only a real
    // folder is examined.
    auto fd = env.open_at(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        const int code = fd.error().os_code;
        // Nothing there, or something that is not a folder: no claim of ours is left.
        if (fd.error().kind == ErrorKind::not_found || code == ELOOP || code == ENOTDIR) {
            return true;  // never made, or something else has the name
        }
        return cannot(fd.error());
    }
    ScopedFd claim(env, *fd);
    auto status = env.status_of(claim.get());
    if (!status) {
        return cannot(status.error());
    }
    // The volume's clock may count in whole seconds (or two); a second's grace.
    const int64_t since_seconds = static_cast<int64_t>(since_ms / 1000) - 1;
    // With a recorded identity, only that exact folder is ours; otherwise a folder of this user
    // changed no earlier than the intent.
    const bool ours = identity ? status->identity() == *identity
                               : status->is_folder() && status->owner == ::geteuid() &&
                                     status->changed.seconds >= since_seconds;
    if (!ours) {
        return true;
    }
    // Listed through the open descriptor, so the contents checked belong to the folder whose
    // identity was just compared.
    auto names = env.list_open_folder(claim.get());
    if (!names) {
        return cannot(names.error());
    }
    if (!names->empty()) {
        return true;  // filled since: not a claim any more
    }
    // The removal below goes by name, so the name must still lead to the same folder; if not, it
    // is left alone.
    if (auto same = check_still_the_folder(env, folder, name, status->identity()); !same) {
        return true;
    }
    // A folder already gone, or filled just now (ENOTEMPTY), counts as settled.
    if (auto removed = env.remove_at(folder, name, true);
        !removed && removed.error().kind != ErrorKind::not_found &&
        removed.error().os_code != ENOTEMPTY) {
        return cannot(removed.error());
    }
    return true;
}

RenameOutcome rename_no_clobber_at(Env& env, int from_folder, const std::string& from,
                                   int to_folder, const std::string& to, ClaimRecorder* claims) {
    // The system's no-replace rename is tried first; the fallbacks run only when it cannot refuse
    // a taken name.
    auto result = env.rename_no_replace_at(from_folder, from, to_folder, to);
    if (result) {
        return {};
    }
    const Error& error = result.error();
    // Only these codes lead to a fallback; any other error is returned, as unsupported when
    // is_unsupported says so (EXDEV for one).
    if (error.os_code == EINVAL || error.os_code == EOPNOTSUPP || error.os_code == ENOSYS) {
        if (is_folder_at(env, from_folder, from)) {
            // The claim needs an open destination folder; given a path, the target's parent is
            // opened and the final name claimed inside it.
            if (to_folder != AT_FDCWD) {
                return claim_then_rename(env, from_folder, from, to_folder, to, claims, error);
            }
            auto parent = parent_of(to);
            auto name = file_name_of(to);
            // A path without a parent or a name yields a failure here, and the outcome is
            // unsupported with the rename's error.
            auto parent_fd = parent && name ? env.open(*parent, O_RDONLY | O_DIRECTORY | O_NONBLOCK)
                                            : Result<int>(fail(error));
            if (!parent_fd) {
                return {RenameOutcome::Kind::unsupported, error};
            }
            ScopedFd held(env, *parent_fd);
            return claim_then_rename(env, from_folder, from, held.get(), *name, claims, error);
        }
        return link_then_unlink(env, from_folder, from, to_folder, to, error);
    }
    return {is_unsupported(error) ? RenameOutcome::Kind::unsupported : RenameOutcome::Kind::error,
            error};
}

RenameOutcome rename_no_clobber(Env& env, const std::string& from, const std::string& to) {
    return rename_no_clobber_at(env, AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

// Makes the call again while a signal interrupts it.
template <typename Call>
Status repeated_while_interrupted(const Call& call) {
    // Repeats on EINTR only; success or any other error returns at once.
    while (true) {
        Status done = call();
        if (done || done.error().os_code != EINTR) {
            return done;
        }
    }
}

}  // namespace

Status set_mode_retrying(Env& env, int fd, uint32_t mode) {
    return repeated_while_interrupted([&] { return env.set_mode(fd, mode); });
}

Status set_path_mode_retrying(Env& env, const std::string& path, uint32_t mode) {
    return repeated_while_interrupted([&] { return env.set_mode_of_path(path, mode); });
}

Status set_mode_at_retrying(Env& env, int folder, const std::string& name, uint32_t mode) {
    return repeated_while_interrupted([&] { return env.set_mode_at(folder, name, mode); });
}

Status put_back_folder_bits(Env& env, int fd, uint32_t mode, bool flush) {
    auto status = env.status_of(fd);
    if (!status) {
        return fail(status.error());
    }
    // Acts only while the bits are exactly `mode` plus the owner's write bit. Example: mode 0555
    // expects 0755; a folder found at 0700 was changed since and is left as it is.
    if ((status->mode & 07777) != (mode | S_IWUSR)) {
        return {};
    }
    auto set = set_mode_retrying(env, fd, mode);
    // The flush runs only after the bits were set.
    return set && flush ? sync_retrying(env, fd) : set;
}

Status flush_folder(Env& env, const std::string& folder) {
    auto fd = env.open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        return fail(fd.error());
    }
    // The folder's flush result is returned; the close result is ignored.
    Status flushed = sync_retrying(env, *fd);
    (void)env.close(*fd);
    return flushed;
}

namespace {

Status create_folders_below(Env& env, const std::string& folder) {
    // Nothing to do when the folder already exists.
    auto existing = env.status(folder, true);
    if (existing && existing->is_folder()) {
        return {};
    }
    auto is_folder_now = [&] {
        auto now = env.status(folder, true);
        return now && now->is_folder();
    };
    auto made = env.make_folder(folder, 0777);
    if (made) {
        return {};
    }
    // not_found means a parent is missing; other errors succeed only if another process made the
    // folder meanwhile.
    if (made.error().kind != ErrorKind::not_found) {
        if (is_folder_now()) {
            return {};  // someone made it meanwhile
        }
        return made;
    }
    auto parent = parent_of(folder);
    // At the root the parent is the path itself, so recursion stops there.
    if (!parent || same_path(*parent, folder)) {
        return made;
    }
    // Parents are made first, then the folder is tried once more.
    if (auto parents = create_folders_below(env, *parent); !parents) {
        return parents;
    }
    made = env.make_folder(folder, 0777);
    if (!made && is_folder_now()) {
        return {};
    }
    return made;
}

}  // namespace

Status create_dir_all(Env& env, const std::string& folder) {
    return create_folders_below(env, folder);
}

Status create_dir_all_durable(Env& env, const std::string& folder) {
    if (auto made = create_dir_all(env, folder); !made) {
        return made;
    }
    std::string current = folder;
    // Walks upward from the folder itself, flushing each one so every new entry reaches the
    // device; it stops where parent_of fails or returns the same path.
    while (true) {
        if (auto flushed = flush_folder(env, current); !flushed) {
            return flushed;
        }
        auto parent = parent_of(current);
        if (!parent || same_path(*parent, current)) {
            return {};
        }
        current = *parent;
    }
}

Status sync_rename_parents(Env& env, const std::string& from, const std::string& to) {
    auto to_parent = parent_of(to);
    auto from_parent = parent_of(from);
    if (to_parent) {
        // The new name's parent is flushed first; the old one's follows only when it is a
        // different folder.
        if (auto flushed = flush_folder(env, *to_parent); !flushed) {
            return flushed;
        }
    }
    if (to_parent && from_parent && same_path(*to_parent, *from_parent)) {
        return {};
    }
    if (!to_parent && !from_parent) {
        return {};
    }
    if (from_parent) {
        if (auto flushed = flush_folder(env, *from_parent); !flushed) {
            return flushed;
        }
    }
    return {};
}

Status write_whole(Env& env, int fd, std::span<const std::byte> bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        auto put = env.write(fd, bytes.subspan(written));
        if (!put) {
            if (put.error().os_code == EINTR) {
                continue;
            }
            return fail(put.error());
        }
        // A write that writes nothing ends in an error instead of an endless loop.
        if (*put == 0) {
            return fail(ErrorKind::other, "failed to write whole buffer");
        }
        written += *put;
    }
    return {};
}

Result<std::string> read_small_file(Env& env, int fd, size_t limit) {
    std::string text;
    std::byte buffer[16384];
    // Stops once the text passes the limit. Example: limit 65536 with 16384-byte reads: four reads
    // give exactly 65536, a fifth gives 81920 and ends the loop, so the caller sees the oversize.
    while (text.size() <= limit) {
        auto got = env.read(fd, buffer);
        if (!got) {
            // Both the raw EINTR code and the interrupted kind are retried.
            if (got.error().os_code == EINTR || got.error().kind == ErrorKind::interrupted) {
                continue;
            }
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer), *got);
    }
    return text;
}

Status sync_retrying(Env& env, int fd) {
    return repeated_while_interrupted([&] { return env.sync(fd); });
}

namespace {

// O_EXCL refuses a taken name and O_NOFOLLOW refuses a link at it; the file is never opened
// through either.
constexpr int kNewPrivateFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

// Creates the first free name (a pending one, or the final one when written in place) and
// writes the bytes there durably; the names used are left in `names`.
Result<ScopedFd> create_written_file(Env& env, const std::string& folder,
                                     const std::function<RecordNames()>& next_names,
                                     std::span<const std::byte> bytes, bool in_place,
                                     int& attempts_left, RecordNames& names,
                                     const std::string& exhausted_text) {
    // `attempts_left` is shared with the renaming loop of write_new_durable_file, so creation and
    // renaming together make at most `attempts` draws.
    while (attempts_left > 0) {
        --attempts_left;
        names = next_names();
        const std::string path = join_path(folder, in_place ? names.name : names.pending);
        auto fd = env.open(path, kNewPrivateFileFlags, 0600);  // it names the user's files
        if (!fd) {
            if (fd.error().kind == ErrorKind::already_exists) {
                continue;
            }
            return fail(fd.error());
        }
        ScopedFd file(env, *fd);
        auto durable = write_whole(env, file.get(), bytes);
        if (durable) {
            durable = sync_retrying(env, file.get());
        }
        // A file that was not written and synced whole is closed and removed, so no partial record
        // stays.
        if (!durable) {
            file.close();
            (void)env.remove_file(path);
            return fail(durable.error());
        }
        return file;
    }
    return fail(ErrorKind::already_exists, exhausted_text);
}

}  // namespace

Result<NewDurableFile> write_new_durable_file(Env& env, const std::string& folder,
                                              const std::function<RecordNames()>& next_names,
                                              std::span<const std::byte> bytes, int attempts,
                                              const std::string& exhausted_text) {
    int attempts_left = attempts;
    RecordNames names;
    // First created under the pending name, to be renamed into place below.
    auto file = create_written_file(env, folder, next_names, bytes, false, attempts_left, names,
                                    exhausted_text);
    if (!file) {
        return fail(file.error());
    }
    const std::string pending = join_path(folder, names.pending);
    std::string path = join_path(folder, names.name);
    while (true) {
        RenameOutcome named = rename_no_clobber(env, pending, path);
        if (named.renamed()) {
            break;
        }
        // The pending file is discarded and written again under its final name, using the attempts
        // that remain.
        if (named.unsupported()) {
            file->close();
            (void)env.remove_file(pending);
            file = create_written_file(env, folder, next_names, bytes, true, attempts_left, names,
                                       exhausted_text);
            if (!file) {
                return fail(file.error());
            }
            path = join_path(folder, names.name);
            break;
        }
        // Any other error, or a taken name once the attempts are used up, removes the pending
        // file; a taken name reports `exhausted_text`.
        if (named.error.kind != ErrorKind::already_exists || attempts_left == 0) {
            file->close();
            (void)env.remove_file(pending);
            return fail(named.error.kind == ErrorKind::already_exists
                            ? Error(ErrorKind::already_exists, exhausted_text)
                            : named.error);
        }
        // A taken final name draws only a new final name; the pending file keeps its name.
        --attempts_left;
        path = join_path(folder, next_names().name);
    }
    // Flushing the folder makes the new name durable; when this fails the complete file stays and
    // the error is returned.
    if (auto flushed = flush_folder(env, folder); !flushed) {
        return fail(flushed.error());
    }
    return NewDurableFile{std::move(path), std::move(*file)};
}

Result<std::vector<std::string>> sorted_journal_names(Env& env, const std::string& folder) {
    auto names = env.list_folder(folder);
    if (!names) {
        // A missing journal folder means no journals, not an error.
        if (names.error().kind == ErrorKind::not_found) {
            return std::vector<std::string>{};
        }
        return fail(names.error());
    }
    sort_names(*names);
    return names;
}

}  // namespace vt::transfer

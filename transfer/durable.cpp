#include "transfer/durable.h"

#include <fcntl.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "transfer/fingerprint.h"
#include "transfer/paths.h"

namespace vt::transfer {

namespace {

bool is_unsupported(const Error& error) {
    return error.os_code == EXDEV || error.os_code == EINVAL || error.os_code == EOPNOTSUPP ||
           error.os_code == ENOSYS ||
           (error.os_code == 0 && error.kind == ErrorKind::invalid_input);
}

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
    auto linked = env.hard_link_at(from_folder, from, to_folder, to);
    if (!linked) {
        const int code = linked.error().os_code;
        if (code == EPERM || code == EMLINK || is_unsupported(linked.error())) {
            return {RenameOutcome::Kind::unsupported, refused};
        }
        return {RenameOutcome::Kind::error, linked.error()};
    }
    if (auto removed = remove_name(env, from_folder, from); !removed) {
        (void)remove_name(env, to_folder, to);
        return {RenameOutcome::Kind::error, removed.error()};
    }
    return {};
}

constexpr std::string_view kClaimLogMagic = "vantorelk claim 1";

// The log names the claim's path before it is made, then its identity in a line of its own
// added once it is: a kill at any moment leaves the first, whole, and the second whole or not
// at all (a line without its end is not read).
std::string claim_log_text(const std::string& claim) {
    return std::string(kClaimLogMagic) + "\n" + claim + "\n";
}
std::string claim_identity_line(const ItemIdentity& identity) {
    return std::to_string(identity.device) + " " + std::to_string(identity.inode) + "\n";
}

Status write_claim_log(Env& env, const ClaimLog& log, const std::string& text, bool first) {
    const int flags = first ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_APPEND;
    auto fd = env.open_at(log.log_folder, kClaimLogName, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env, *fd);
    if (auto written = write_whole(env, file.get(), std::as_bytes(std::span(text))); !written) {
        return written;
    }
    return log.flush ? sync_retrying(env, file.get()) : Status{};
}

// The path of `name` in the open folder, for the log.
std::string path_in(Env& env, int folder, const std::string& name) {
    auto real = env.real_path("/proc/self/fd/" + std::to_string(folder));
    return real ? join_path(*real, name) : name;
}

// A folder given a taken name's place by a claim and a rename over it (ClaimLog).
RenameOutcome claim_then_rename(Env& env, int from_folder, const std::string& from, int to_folder,
                                const std::string& to, const ClaimLog& log, const Error& refused) {
    const bool logged = log.log_folder >= 0;
    const std::string claim_path = path_in(env, to_folder, to);
    if (logged) {
        if (auto written = write_claim_log(env, log, claim_log_text(claim_path), true); !written) {
            return {RenameOutcome::Kind::error, written.error()};
        }
    }
    auto drop_log = [&] {
        if (logged) {
            (void)env.remove_at(log.log_folder, kClaimLogName, false);
        }
    };
    if (auto claimed = env.make_folder_at(to_folder, to, 0700); !claimed) {
        drop_log();
        return {is_unsupported(claimed.error()) ? RenameOutcome::Kind::unsupported
                                                : RenameOutcome::Kind::error,
                is_unsupported(claimed.error()) ? refused : claimed.error()};
    }
    auto made = env.status_at(to_folder, to);
    if (!made || !made->is_folder()) {
        drop_log();
        return {RenameOutcome::Kind::error,
                made ? Error(ErrorKind::already_exists, "the claimed name was taken meanwhile")
                     : made.error()};
    }
    const ItemIdentity claim = made->identity();
    auto give_up = [&](const Error& error) {
        if (auto now = env.status_at(to_folder, to);
            now && now->is_folder() && now->identity() == claim) {
            (void)env.remove_at(to_folder, to, true);  // refused unless still empty
        }
        drop_log();
        return RenameOutcome{RenameOutcome::Kind::error, error};
    };
    if (logged) {
        if (auto written = write_claim_log(env, log, claim_identity_line(claim), false); !written) {
            return give_up(written.error());
        }
    }
    // Over nothing but the claim: a folder that is not empty, or a file, put in its place
    // meanwhile makes the rename fail (ENOTEMPTY, ENOTDIR) and stays as it is.
    auto now = env.status_at(to_folder, to);
    if (!now || !now->is_folder() || now->identity() != claim) {
        drop_log();
        return {RenameOutcome::Kind::error,
                Error(ErrorKind::already_exists, "the claimed name was taken meanwhile")};
    }
    if (auto renamed = env.rename_over_at(from_folder, from, to_folder, to); !renamed) {
        const int code = renamed.error().os_code;
        if (code == ENOTEMPTY || code == EEXIST || code == ENOTDIR || code == EISDIR) {
            drop_log();
            return {RenameOutcome::Kind::error,
                    Error(ErrorKind::already_exists, "the claimed name was taken meanwhile")};
        }
        auto outcome = give_up(renamed.error());
        if (is_unsupported(renamed.error())) {
            outcome = {RenameOutcome::Kind::unsupported, refused};
        }
        return outcome;
    }
    drop_log();
    return {};
}

bool is_folder_at(Env& env, int folder, const std::string& name) {
    auto status = folder == AT_FDCWD ? env.status(name, false) : env.status_at(folder, name);
    return status && status->is_folder();
}

}  // namespace

void settle_claim_log(Env& env, const std::string& folder) {
    const std::string log_path = join_path(folder, kClaimLogName);
    auto fd = env.open(log_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        return;  // no claim was under way
    }
    std::string text;
    {
        ScopedFd file(env, *fd);
        std::byte buffer[8192];
        while (text.size() < 65536) {
            auto got = env.read(file.get(), buffer);
            if (!got || *got == 0) {
                break;
            }
            text.append(reinterpret_cast<const char*>(buffer), *got);
        }
    }
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (lines.size() < 2 || lines[0] != kClaimLogMagic || !lines[1].starts_with("/")) {
        (void)env.remove_file(log_path);
        return;
    }
    const std::string& claim = lines[1];
    std::optional<ItemIdentity> identity;
    if (lines.size() >= 3) {
        ItemIdentity parsed;
        if (std::sscanf(lines[2].c_str(), "%ld %lu", &parsed.device, &parsed.inode) == 2) {
            identity = parsed;
        }
    }
    auto status = env.status(claim, false);
    if (status && status->is_folder()) {
        const bool ours = identity ? status->identity() == *identity
                                   : status->owner == ::geteuid() && (status->mode & 07777) == 0700;
        auto names = ours ? env.list_folder(claim) : Result<std::vector<std::string>>();
        if (ours && names && names->empty()) {
            if (auto removed = env.remove_folder(claim); !removed) {
                env.report("Vantorelk could not remove the claimed name " + utf8_lossy(claim) +
                           ": " + removed.error().text);
                return;
            }
        }
    }
    (void)env.remove_file(log_path);
}

RenameOutcome rename_no_clobber_at(Env& env, int from_folder, const std::string& from,
                                   int to_folder, const std::string& to,
                                   const ClaimLog& claim_log) {
    auto result = env.rename_no_replace_at(from_folder, from, to_folder, to);
    if (result) {
        return {};
    }
    const Error& error = result.error();
    if (error.os_code == EINVAL || error.os_code == EOPNOTSUPP || error.os_code == ENOSYS) {
        if (is_folder_at(env, from_folder, from)) {
            if (to_folder != AT_FDCWD) {
                return claim_then_rename(env, from_folder, from, to_folder, to, claim_log, error);
            }
            auto parent = parent_of(to);
            auto name = file_name_of(to);
            auto parent_fd = parent && name ? env.open(*parent, O_RDONLY | O_DIRECTORY | O_NONBLOCK)
                                            : Result<int>(fail(error));
            if (!parent_fd) {
                return {RenameOutcome::Kind::unsupported, error};
            }
            ScopedFd held(env, *parent_fd);
            return claim_then_rename(env, from_folder, from, held.get(), *name, claim_log, error);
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

Status flush_folder(Env& env, const std::string& folder) {
    auto fd = env.open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        return fail(fd.error());
    }
    Status flushed = sync_retrying(env, *fd);
    (void)env.close(*fd);
    return flushed;
}

namespace {

Status create_folders_below(Env& env, const std::string& folder) {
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
    if (made.error().kind != ErrorKind::not_found) {
        if (is_folder_now()) {
            return {};  // someone made it meanwhile
        }
        return made;
    }
    auto parent = parent_of(folder);
    if (!parent || same_path(*parent, folder)) {
        return made;
    }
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
        if (*put == 0) {
            return fail(ErrorKind::other, "failed to write whole buffer");
        }
        written += *put;
    }
    return {};
}

Status sync_retrying(Env& env, int fd) {
    return repeated_while_interrupted([&] { return env.sync(fd); });
}

namespace {

constexpr int kNewPrivateFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

// Creates the first free name (a pending one, or the final one when written in place) and
// writes the bytes there durably; the names used are left in `names`.
Result<ScopedFd> create_written_file(Env& env, const std::string& folder,
                                     const std::function<RecordNames()>& next_names,
                                     std::span<const std::byte> bytes, bool in_place,
                                     int& attempts_left, RecordNames& names,
                                     const std::string& exhausted_text) {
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
        if (named.error.kind != ErrorKind::already_exists || attempts_left == 0) {
            file->close();
            (void)env.remove_file(pending);
            return fail(named.error.kind == ErrorKind::already_exists
                            ? Error(ErrorKind::already_exists, exhausted_text)
                            : named.error);
        }
        --attempts_left;
        path = join_path(folder, next_names().name);
    }
    if (auto flushed = flush_folder(env, folder); !flushed) {
        return fail(flushed.error());
    }
    return NewDurableFile{std::move(path), std::move(*file)};
}

Result<std::vector<std::string>> sorted_journal_names(Env& env, const std::string& folder) {
    auto names = env.list_folder(folder);
    if (!names) {
        if (names.error().kind == ErrorKind::not_found) {
            return std::vector<std::string>{};
        }
        return fail(names.error());
    }
    sort_names(*names);
    return names;
}

}  // namespace vt::transfer

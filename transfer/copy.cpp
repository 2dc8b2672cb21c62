#include "transfer/copy.h"

#include <fcntl.h>

#include <algorithm>

#include "transfer/copy_journal.h"
#include "transfer/durable.h"
#include "transfer/error.h"
#include "transfer/paths.h"
#include "transfer/plan.h"

namespace vt::transfer {

std::string transfer_failure_message(const std::string& verb, const std::string& item,
                                     uint64_t completed, const Error& error) {
    std::string text = "could not " + verb + " " + utf8_lossy(item) + ": " + error.text;
    if (completed > 0) {
        text += ". " + std::to_string(completed) +
                " item(s) completed before this failure and were left in the destination";
    }
    return text;
}

namespace {

// A failed step on `from`, an item of the tree whose top is `root`: what was being done and to
// which item, the item itself being "it" at the top (the message names it already). A path
// grown past the system's limit on either side stops the walk as nested too deeply.
Error tree_step_error(const std::string& root, const std::string& from, const std::string& to,
                      const std::string& doing, const std::string& at_top, const Error& error) {
    if (is_too_deep(from, error) || is_too_deep(to, error)) {
        return nested_too_deeply_error(root, parent_of(from).value_or(root), error);
    }
    return at_stage(from == root ? at_top : doing + " " + utf8_lossy(from), error);
}

// The copy of a file's contents failed: on a full disk the write, else the copy as a whole,
// since a read and a write fail alike.
Error contents_error(const std::string& root, const std::string& from, const Error& error) {
    return is_disk_full(error) ? tree_step_error(root, from, "", "could not write the copy of",
                                                 "could not write the copy", error)
                               : tree_step_error(root, from, "", "could not copy the contents of",
                                                 "could not copy its contents", error);
}

// Copies the rest of the source into the target (open for reading too) and gives the digest
// of the bytes copied: inside the system and read back for large files, in one pass through
// a buffer for the others or where the system cannot copy between the two.
Result<Digest> copy_file_contents(Env& env, int source_fd, int target_fd, uint64_t source_size) {
    if (source_size >= kSystemCopyMinimum) {
        auto copied = copy_in_system_and_read_back(env, source_fd, target_fd);
        if (!copied) {
            return fail(copied.error());
        }
        if (*copied) {
            return **copied;
        }
    }
    return copy_and_hash_file_of_length(env, source_fd, target_fd, source_size);
}

// Copies an opened regular file `from` to the new file `to` and records it.
Status copy_open_file(Env& env, const std::string& root, const std::string& from, int source_fd,
                      const FileStatus& opened, const std::string& to,
                      std::vector<FingerprintEntry>& recorded) {
    auto target_fd = env.open(to, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!target_fd) {
        return fail(tree_step_error(root, from, to, "could not create the copy of",
                                    "could not create the copy", target_fd.error()));
    }
    ScopedFd target(env, *target_fd);
    auto digest = copy_file_contents(env, source_fd, target.get(), opened.size);
    if (!digest) {
        return fail(contents_error(root, from, digest.error()));
    }
    if (auto moded = set_mode_retrying(env, target.get(), opened.mode); !moded) {
        return fail(tree_step_error(root, from, to, "could not set the permissions of the copy of",
                                    "could not set the permissions of the copy", moded.error()));
    }
    recorded.push_back(fingerprint_entry(root, from, opened, 0, *digest));
    return {};
}

// A name the folder's listing told is a regular file: opened at once, without following a
// link, and known by the status of what was opened, which is the one recorded anyway; the
// status of its path before would only repeat it. Whatever else is there by now (the name
// was replaced or removed since the listing), and a file that cannot be opened or inspected,
// take the way of every other item, which tells each of them as it always did.
Status copy_listed_file(Env& env, const std::string& root, const std::string& from,
                        const std::string& to, std::vector<FingerprintEntry>& recorded) {
    auto source_fd = env.open(from, kReadOnlyItemFlags | O_NOFOLLOW);
    if (!source_fd) {
        return copy_tree_recording(env, root, from, to, recorded);
    }
    ScopedFd source(env, *source_fd);
    auto opened = env.status_of(source.get());
    if (!opened || !opened->is_regular()) {
        source.close();
        return copy_tree_recording(env, root, from, to, recorded);
    }
    return copy_open_file(env, root, from, source.get(), *opened, to, recorded);
}

// Copies every entry of folder `from` into the existing folder `to`, in name order.
Status copy_folder_entries(Env& env, const std::string& root, const std::string& from,
                           const std::string& to, std::vector<FingerprintEntry>& recorded) {
    auto listed = env.list_folder_telling_files(from);
    if (!listed) {
        return fail(
            tree_step_error(root, from, to, "could not list", "could not list it", listed.error()));
    }
    // Byte order, as sort_names.
    std::sort(listed->begin(), listed->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& [name, regular_file] : *listed) {
        auto item_from = join_path(from, name);
        auto item_to = join_path(to, name);
        auto copied = regular_file ? copy_listed_file(env, root, item_from, item_to, recorded)
                                   : copy_tree_recording(env, root, item_from, item_to, recorded);
        if (!copied) {
            return copied;
        }
    }
    return {};
}

}  // namespace

Status copy_tree_recording(Env& env, const std::string& root, const std::string& from,
                           const std::string& to, std::vector<FingerprintEntry>& recorded) {
    auto status = env.status(from, false);
    if (!status) {
        return fail(tree_step_error(root, from, to, "could not inspect", "could not inspect it",
                                    status.error()));
    }
    if (status->is_folder()) {
        if (auto made = env.make_folder(to, 0777); !made) {
            return fail(tree_step_error(root, from, to, "could not create the copy of",
                                        "could not create the copy", made.error()));
        }
        recorded.push_back(fingerprint_entry(root, from, *status, 1, std::nullopt));
        if (auto copied = copy_folder_entries(env, root, from, to, recorded); !copied) {
            return copied;
        }
        // Last, so that a read-only folder could still be filled.
        if (auto moded = set_path_mode_retrying(env, to, status->mode); !moded) {
            return fail(
                tree_step_error(root, from, to, "could not set the permissions of the copy of",
                                "could not set the permissions of the copy", moded.error()));
        }
        return {};
    }
    // Which item of the tree it is, as planning names a refused selection.
    auto refused = [&](const char* why) {
        return fail(ErrorKind::unsupported, from == root ? why : utf8_lossy(from) + ": " + why);
    };
    if (status->is_symlink()) {
        return refused("symbolic links are not supported");
    }
    if (!status->is_regular()) {
        return refused("unsupported filesystem item");
    }

    auto source_fd = env.open(from, kReadOnlyItemFlags);
    if (!source_fd) {
        return fail(tree_step_error(root, from, to, "could not open", "could not open it",
                                    source_fd.error()));
    }
    ScopedFd source(env, *source_fd);
    auto opened = env.status_of(source.get());
    if (!opened) {
        return fail(tree_step_error(root, from, to, "could not inspect", "could not inspect it",
                                    opened.error()));
    }
    if (!opened->is_regular()) {
        return refused("unsupported filesystem item");
    }
    return copy_open_file(env, root, from, source.get(), *opened, to, recorded);
}

Status finalize_staged_item(Env& env, UniqueFolder staging, const std::string& payload,
                            const std::string& target, uint32_t initial_mode, int destination_fd) {
    // Inside the staging folder's and the destination's own descriptors when both are held:
    // the item then arrives in the folder that was planned, wherever the paths lead now.
    const auto name = file_name_of(target);
    const bool held = staging.fd() >= 0 && destination_fd >= 0 && name;
    RenameOutcome outcome =
        held ? rename_no_clobber_at(env, staging.fd(), kPayloadName, destination_fd, *name)
             : rename_no_clobber(env, payload, target);
    if (outcome.renamed()) {
        if (auto removed = staging.remove_empty(); !removed) {
            env.report("Vantorelk could not remove empty staging directory " +
                       utf8_lossy(staging.path()) + ": " + removed.error().text);
        }
        return {};
    }
    Error error =
        outcome.unsupported() ? Error(ErrorKind::other, kCannotFinalizeText) : outcome.error;
    if (auto reset = set_path_mode_retrying(env, payload, initial_mode); !reset) {
        error.text +=
            "; also could not prepare the staging item for cleanup: " + reset.error().text;
    }
    return fail(std::move(error));  // the staging folder goes with its owner
}

namespace {

// The held destination folder, where the plan holds one.
int destination_fd(const PlannedSource& item) {
    return item.destination ? item.destination->fd() : -1;
}

Status make_payload_folder(Env& env, const UniqueFolder& staging, const std::string& payload) {
    return staging.fd() >= 0 ? env.make_folder_at(staging.fd(), kPayloadName, 0777)
                             : env.make_folder(payload, 0777);
}

Result<FileStatus> payload_status_of(Env& env, const UniqueFolder& staging,
                                     const std::string& payload) {
    return staging.fd() >= 0 ? env.status_at(staging.fd(), kPayloadName)
                             : env.status(payload, false);
}

// Checks the staged copy against the source's fingerprint, then puts it in place.
Status verify_and_finalize(Env& env, const PlannedSource& item, UniqueFolder staging,
                           const std::string& payload, uint32_t payload_mode,
                           const std::vector<FingerprintEntry>& recorded) {
    auto verified =
        verify_transfer(env, item.handle.device(), item.handle.inode(), item.source, recorded);
    if (!verified) {
        return verified;
    }
    if (auto planned = verify_destination(env, item); !planned) {
        return planned;
    }
    return finalize_staged_item(env, std::move(staging), payload, item.target, payload_mode,
                                target_place(item).folder);
}

Status copy_folder_item(Env& env, const PlannedSource& item, const std::string& parent,
                        CopyRunRecord& record) {
    auto status = env.status(item.source, false);
    if (!status) {
        return fail(status.error());
    }
    if (!status->is_folder()) {
        return fail(source_changed_error(item.source, "item type differs"));
    }

    auto staging = create_recorded_staging(env, record, parent, destination_fd(item));
    if (!staging) {
        return fail(staging.error());
    }
    std::string payload = join_path(staging->path(), kPayloadName);
    if (auto made = make_payload_folder(env, *staging, payload); !made) {
        return fail(at_stage("could not create the copy", made.error()));
    }
    auto payload_status = payload_status_of(env, *staging, payload);
    if (!payload_status) {
        return fail(payload_status.error());
    }

    std::vector<FingerprintEntry> recorded;
    recorded.push_back(fingerprint_entry(item.source, item.source, *status, 1, std::nullopt));
    if (auto copied = copy_folder_entries(env, item.source, item.source, payload, recorded);
        !copied) {
        return copied;
    }
    if (auto moded = set_path_mode_retrying(env, payload, status->mode); !moded) {
        return fail(at_stage("could not set the permissions of the copy", moded.error()));
    }
    return verify_and_finalize(env, item, std::move(*staging), payload, payload_status->mode,
                               recorded);
}

Status copy_file_item(Env& env, const PlannedSource& item, const std::string& parent,
                      CopyRunRecord& record) {
    auto source_fd = env.open(item.source, kReadOnlyItemFlags);
    if (!source_fd) {
        return fail(source_fd.error());
    }
    ScopedFd source(env, *source_fd);
    auto duplicate_fd = env.duplicate(source.get());
    if (!duplicate_fd) {
        return fail(duplicate_fd.error());
    }
    ScopedFd duplicate(env, *duplicate_fd);
    auto identity = env.status_of(duplicate.get());
    if (!identity) {
        return fail(identity.error());
    }
    if (identity->device != item.handle.device() || identity->inode != item.handle.inode()) {
        return fail(source_changed_error(item.source, "opened a different filesystem item"));
    }
    auto status = env.status_of(source.get());
    if (!status) {
        return fail(status.error());
    }
    // The pinned item itself (its identity was checked above): a named pipe, a device or a
    // socket was one from the start, not a source that changed.
    if (!status->is_regular() && !status->is_folder()) {
        return fail(ErrorKind::unsupported, "unsupported filesystem item");
    }
    if (!status->is_regular()) {
        return fail(source_changed_error(item.source, "item type differs"));
    }

    auto staging = create_recorded_staging(env, record, parent, destination_fd(item));
    if (!staging) {
        return fail(staging.error());
    }
    std::string payload = join_path(staging->path(), kPayloadName);
    // Readable too: a copy made inside the system is read back to take its digest.
    auto payload_fd = staging->fd() >= 0 ? env.open_at(staging->fd(), kPayloadName,
                                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666)
                                         : env.open(payload, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!payload_fd) {
        return fail(at_stage("could not create the copy", payload_fd.error()));
    }
    ScopedFd payload_file(env, *payload_fd);
    auto payload_status = env.status_of(payload_file.get());
    if (!payload_status) {
        return fail(payload_status.error());
    }

    auto digest = copy_file_contents(env, source.get(), payload_file.get(), status->size);
    if (!digest) {
        return fail(contents_error(item.source, item.source, digest.error()));
    }
    if (auto moded = set_mode_retrying(env, payload_file.get(), status->mode); !moded) {
        return fail(at_stage("could not set the permissions of the copy", moded.error()));
    }
    payload_file.close();
    std::vector<FingerprintEntry> recorded{
        fingerprint_entry(item.source, item.source, *status, 0, *digest)};
    return verify_and_finalize(env, item, std::move(*staging), payload, payload_status->mode,
                               recorded);
}

}  // namespace

Status copy_items(Env& env, const std::vector<std::string>& paths, const std::string& destination,
                  const std::string& journal_folder) {
    auto plan = plan_transfer(env, paths, destination);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    // The record is a help for the clean-up after a kill, not a condition of the copy: a
    // journal folder that cannot be made or written leaves the run unrecorded. Nothing above
    // the record's folder is flushed.
    if (!journal_folder.empty()) {
        (void)create_dir_all(env, journal_folder);
    }
    CopyRunRecord records(env, journal_folder);
    uint64_t completed = 0;
    for (const PlannedSource& item : *plan) {
        auto copied = [&]() -> Status {
            auto same =
                verify_identity(env, item.handle.device(), item.handle.inode(), item.source);
            if (!same) {
                return same;
            }
            auto parent = parent_of(item.target);
            if (!parent) {
                return fail(ErrorKind::invalid_input, "target has no parent");
            }
            if (auto planned = verify_destination(env, item); !planned) {
                return planned;
            }
            return item.is_folder ? copy_folder_item(env, item, *parent, records)
                                  : copy_file_item(env, item, *parent, records);
        }();
        if (!copied) {
            return vt::fail(
                copied.error().kind,
                transfer_failure_message("copy", item.source, completed, copied.error()));
        }
        ++completed;
    }
    return {};
}

}  // namespace vt::transfer

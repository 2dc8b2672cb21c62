/*
 * Removes a folder tree bottom-up through descriptors. Each entry is checked with status_at and
 * opened relative to its parent, never by full path. A folder's contents are emptied through its
 * own descriptor before its name is removed. Failures are collected rather than ending the walk,
 * so as much as possible is removed and the first error is reported.
 */
#include "transfer/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "transfer/durable.h"
#include "transfer/paths.h"

namespace vt::transfer {
namespace {

// Deeper than any tree the engine could have made within the path length limit; every
// level holds a descriptor.
constexpr int kMostRemovalDepth = 2048;
// O_NOFOLLOW makes opening a link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with
// ENOTDIR; remove_entry treats both as an item to unlink as it is.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;

// Success and not_found both count as removed, so an entry that someone else deleted meanwhile is
// no failure.
bool gone(const Status& status) {
    return status || status.error().kind == ErrorKind::not_found;
}

Status remove_entry(Env& env, int parent, const std::string& name, int depth);

// Empties the open folder `fd`; the first failure is kept, the rest still tried.
Status remove_contents(Env& env, int fd, int depth) {
    // When the status can't be read, the mode change is skipped and the listing is still tried.
    auto status = env.status_of(fd);
    // Only the owner bits are added. For example, 0555 becomes 0755, so the children can be
    // unlinked and opened.
    if (status && (status->mode & S_IRWXU) != S_IRWXU) {
        // A copied read-only folder: ours to empty.
        (void)set_mode_retrying(env, fd, status->mode | S_IRWXU);
    }
    auto names = env.list_open_folder(fd);
    if (!names) {
        return fail(names.error());
    }
    // A default Status is success and is replaced only by the first failing child.
    Status first;
    for (const std::string& child : *names) {
        auto removed = remove_entry(env, fd, child, depth + 1);
        if (!removed && first) {
            first = removed;
        }
    }
    return first;
}

Status remove_entry(Env& env, int parent, const std::string& name, int depth) {
    auto status = env.status_at(parent, name);
    if (!status) {
        return status.error().kind == ErrorKind::not_found ? Status() : fail(status.error());
    }
    if (!status->is_folder()) {
        auto removed = env.remove_at(parent, name, false);
        return gone(removed) ? Status() : removed;
    }
    // Checked before opening, so at most kMostRemovalDepth descriptors are held at once, one for
    // each ancestor level.
    if (depth >= kMostRemovalDepth) {
        return fail(ErrorKind::other, "the folder is nested too deeply");
    }
    // The item may have changed since status_at; the open flags catch a link or non-folder swapped
    // in.
    auto fd = env.open_at(parent, name, kFolderFlags);
    if (!fd) {
        int code = fd.error().os_code;
        if (code == ELOOP || code == ENOTDIR) {
            // No longer a folder: whatever took its place goes as it is.
            auto removed = env.remove_at(parent, name, false);
            return gone(removed) ? Status() : removed;
        }
        return fd.error().kind == ErrorKind::not_found ? Status() : fail(fd.error());
    }
    Status emptied;
    {
        ScopedFd folder(env, *fd);
        emptied = remove_contents(env, folder.get(), depth);
    }
    // Tried even when emptying failed; the emptying error takes precedence below.
    auto removed = env.remove_at(parent, name, true);
    // ENOTDIR from removing a folder means a non-folder now holds the name.
    if (!removed && removed.error().os_code == ENOTDIR) {
        removed = env.remove_at(parent, name, false);  // swapped since it was opened
    }
    if (!emptied) {
        return emptied;
    }
    return gone(removed) ? Status() : removed;
}

}  // namespace

Status remove_tree_at(Env& env, int folder, const std::string& name) {
    return remove_entry(env, folder, name, 0);
}

Status check_still_the_folder(Env& env, int folder, const std::string& name,
                              const ItemIdentity& identity) {
    // The identity compared is the one taken when the folder was opened, so a look-alike folder
    // put under the same name fails.
    auto now = env.status_at(folder, name);
    if (!now) {
        return fail(now.error());
    }
    if (!now->is_folder() || now->identity() != identity) {
        return fail(ErrorKind::other, kNameTakenText);
    }
    return {};
}

Status remove_held_folder(Env& env, int folder, const std::string& name, int fd) {
    // The identity is read from the held descriptor first, so it describes the folder actually
    // emptied.
    auto held = env.status_of(fd);
    if (!held) {
        return fail(held.error());
    }
    Status emptied = remove_contents(env, fd, 0);
    // Checked after emptying, right before the name is removed, to keep the window for a swap
    // short.
    if (auto same = check_still_the_folder(env, folder, name, held->identity()); !same) {
        // A name that is gone (renamed away meanwhile) leaves nothing more to remove here.
        return same.error().kind == ErrorKind::not_found ? emptied : same;
    }
    auto removed = env.remove_at(folder, name, true);
    if (!emptied) {
        return emptied;
    }
    return gone(removed) ? Status() : removed;
}

Status remove_tree(Env& env, const std::string& path) {
    auto parent = parent_of(path);
    auto name = file_name_of(path);
    if (!parent || !name) {
        return fail(ErrorKind::invalid_input, "not a removable path");
    }
    // The parent is opened without O_NOFOLLOW, so a link there is followed; only the final name is
    // never followed.
    auto fd = env.open(*parent, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        // A missing parent means there is nothing to remove.
        return fd.error().kind == ErrorKind::not_found ? Status() : fail(fd.error());
    }
    ScopedFd folder(env, *fd);
    return remove_tree_at(env, folder.get(), *name);
}

void remove_tree_quietly(Env& env, const std::string& path) {
    (void)remove_tree(env, path);
}

}  // namespace vt::transfer

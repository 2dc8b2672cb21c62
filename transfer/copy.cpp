#include "transfer/copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>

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

void StagedCopy::add(FingerprintEntry entry, const ItemIdentity& identity, const FileStatus& source,
                     AccessControl source_lists) {
    lists.push_back(std::move(source_lists));
    recorded.push_back(std::move(entry));
    made.push_back(identity);
    landed.emplace_back();
    written.emplace_back();
    source_owner.emplace_back(source.owner, source.group);
    source_stamp.emplace_back(source.identity(), source.changed);
}

void StagedCopy::add_file(FingerprintEntry entry, const ItemIdentity& identity,
                          const FileStatus& source, const std::optional<Digest>& written_digest,
                          const Digest& landed_digest, AccessControl source_lists) {
    entry.digest = written_digest.value_or(landed_digest);
    add(std::move(entry), identity, source, std::move(source_lists));
    landed.back() = landed_digest;
    written.back() = written_digest;
}

namespace {

// Each folder of a copy is held by its descriptor while it is filled and checked, never
// through a link: a name renamed or linked meanwhile cannot lead a write anywhere else.
constexpr int kHeldFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
// Readable too: a copy made inside the system is read back to take its digest.
constexpr int kNewFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;

// The folders of the copy from its top down to the one being worked on, each held by its
// descriptor. A tree thousands of folders deep would hold as many descriptors as it has
// levels: below the first kAlwaysHeldLevels, only every kHeldEveryLevels-th level stays open
// while a deeper one is worked on; another is opened again by name from the nearest one
// that is, and proved to be the same folder by its identity.
class FolderChain {
  public:
    static constexpr size_t kAlwaysHeldLevels = 48;
    static constexpr size_t kHeldEveryLevels = 32;

    // `base`: the open folder the chain starts in, held by the caller.
    FolderChain(Env& env, int base) : env_(env), base_(base) {}

    // Enters the folder `name`, open as `fd`, inside the current one; the one left may let
    // go of its descriptor until it is needed again.
    void enter(std::string name, ScopedFd fd, const ItemIdentity& identity) {
        levels_.push_back({std::move(name), identity, std::move(fd)});
        if (levels_.size() >= 2) {
            const size_t parent = levels_.size() - 2;
            if (parent >= kAlwaysHeldLevels && parent % kHeldEveryLevels != 0) {
                levels_[parent].fd.reset();
            }
        }
    }
    void leave() { levels_.pop_back(); }

    // The current folder's descriptor, opened again when it was let go.
    Result<int> current() {
        if (levels_.empty()) {
            return base_;
        }
        if (levels_.back().fd) {
            return levels_.back().fd->get();
        }
        size_t held = levels_.size() - 1;
        while (held > 0 && !levels_[held - 1].fd) {
            --held;
        }
        int from = held == 0 ? base_ : levels_[held - 1].fd->get();
        std::optional<ScopedFd> opened;
        for (size_t level = held; level < levels_.size(); ++level) {
            auto fd = env_.open_at(from, levels_[level].name, kHeldFolderFlags);
            if (!fd) {
                return fail(fd.error());
            }
            ScopedFd next(env_, *fd);
            auto status = env_.status_of(next.get());
            if (!status) {
                return fail(status.error());
            }
            if (status->identity() != levels_[level].identity) {
                return fail(ErrorKind::other, "a folder of the copy was replaced");
            }
            opened = std::move(next);
            from = opened->get();
        }
        levels_.back().fd = std::move(opened);
        return levels_.back().fd->get();
    }

  private:
    struct Level {
        std::string name;
        ItemIdentity identity;
        std::optional<ScopedFd> fd;
    };
    Env& env_;
    int base_;
    std::vector<Level> levels_;
};

// A failed step on `from`, an item of the tree whose top is `root`: what was being done and to
// which item, the item itself being "it" at the top (the message names it already). A path
// grown past the system's limit stops the walk as nested too deeply.
Error tree_step_error(const std::string& root, const std::string& from, const std::string& doing,
                      const std::string& at_top, const Error& error) {
    if (is_too_deep(from, error)) {
        return nested_too_deeply_error(root, parent_of(from).value_or(root), error);
    }
    return at_stage(from == root ? at_top : doing + " " + utf8_lossy(from), error);
}

// A source item that is gone, or no longer of its kind, while its metadata is read: the source
// changed, as the rest of the copy tells it.
bool source_item_gone(const Error& error) {
    return error.kind == ErrorKind::not_found || error.os_code == ENOENT ||
           error.os_code == ELOOP || error.os_code == ENOTDIR || error.os_code == ESTALE;
}

// A failed read of the source item `from`: one gone meanwhile is a source that changed.
Error source_step_error(const std::string& root, const std::string& from, const std::string& doing,
                        const std::string& at_top, const Error& error) {
    if (source_item_gone(error)) {
        return changed_during_transfer_error(root);
    }
    return tree_step_error(root, from, doing, at_top, error);
}

Error lists_error(const std::string& root, const std::string& from, const Error& error) {
    return source_step_error(root, from, "could not read the access-control list of",
                             "could not read its access-control list", error);
}

// The lists of the folder `from`, whose status was `listed`, read through a descriptor of its
// own; another item at its name by now is a source that changed.
Result<AccessControl> folder_lists(Env& env, const std::string& root, const std::string& from,
                                   const FileStatus& listed) {
    auto fd = env.open(from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        return fail(lists_error(root, from, fd.error()));
    }
    ScopedFd folder(env, *fd);
    auto opened = env.status_of(folder.get());
    if (!opened) {
        return fail(lists_error(root, from, opened.error()));
    }
    if (opened->identity() != listed.identity()) {
        return fail(from == root ? source_changed_error(root, "filesystem identity differs")
                                 : changed_during_transfer_error(root));
    }
    auto lists = read_access_control(env, folder.get(), true);
    if (!lists) {
        return fail(lists_error(root, from, lists.error()));
    }
    return lists;
}

Error create_error(const std::string& root, const std::string& from, const Error& error) {
    return tree_step_error(root, from, "could not create the copy of", "could not create the copy",
                           error);
}

// A name the copy's folder refused as taken where the source folder holds another name that
// differs from it only in case: a destination that does not tell such names apart (FAT, exFAT, NTFS
// as many mount it), holding the copy of another item of the source whose name differs only in
// case.
Error taken_name_error(Env& env, const std::string& root, const std::string& from,
                       const std::string& to_name, const Error& error) {
    const auto source_folder = parent_of(from);
    if (error.os_code == EEXIST && from != root && source_folder) {
        // Named as the source names it: the destination may show its copy's name otherwise.
        auto names = env.list_folder(*source_folder);
        if (auto name = names ? differing_only_in_case(*names, to_name) : std::nullopt) {
            return Error(ErrorKind::already_exists,
                         "could not create the copy of " + utf8_lossy(from) + ": " +
                             utf8_lossy(join_path(*source_folder, *name)) +
                             " is copied there already, and the destination does not tell "
                             "apart names that differ only in case");
        }
    }
    return create_error(root, from, error);
}

// The copy of a file's contents failed: on a full disk the write, else the copy as a whole,
// since a read and a write fail alike.
Error contents_error(const std::string& root, const std::string& from, const Error& error) {
    return is_disk_full(error) ? tree_step_error(root, from, "could not write the copy of",
                                                 "could not write the copy", error)
                               : tree_step_error(root, from, "could not copy the contents of",
                                                 "could not copy its contents", error);
}

// Copies the rest of the source into the target: inside the system for large files, in one
// pass through a buffer for the others or where the system cannot copy between the two. A
// sparse file keeps its holes either way: where the system cannot copy it, its regions of data
// pass through a buffer.
Result<WrittenCopy> copy_file_contents(Env& env, int source_fd, int target_fd,
                                       const FileStatus& source) {
    const bool sparse = source.allocated < source.size;
    if (source.size >= kSystemCopyMinimum || sparse) {
        auto copied = copy_file_in_system(env, source_fd, target_fd);
        if (!copied) {
            return fail(copied.error());
        }
        if (!*copied && sparse) {
            copied = copy_file_through_buffer(env, source_fd, target_fd);
            if (!copied) {
                return fail(copied.error());
            }
        }
        if (*copied) {
            return WrittenCopy{std::nullopt, source.size, false};
        }
    }
    return copy_and_hash_written(env, source_fd, target_fd, source.size);
}

// A selected file's read-back, where its bytes did not pass through this process: it runs while
// the source's fresh fingerprint is taken, the two reading different files for about as long.
using PendingReadBack = std::future<Result<Digest>>;

// Reads the copy back on another thread, or here when no thread can be had.
Result<Digest> read_back_meanwhile(Env& env, ScopedFd copy, const WrittenCopy& written,
                                   uint64_t size, PendingReadBack* pending) {
    if (pending && !written.in_buffer) {
        try {
            *pending = std::async(std::launch::async, [&env, fd = copy.release(), written, size] {
                ScopedFd held(env, fd);
                return read_back_written(env, held.get(), written, size);
            });
            return Digest{};  // known once the pending read-back ends
        } catch (const std::system_error&) {
        }
    }
    return read_back_written(env, copy.get(), written, size);
}

// Copies the open source file into the new private file `to_name` in `to_folder` (open as
// `target`, which is closed here) and reads the copy back through a descriptor opened again
// in that folder: what the file system kept once the writing descriptor was closed. The copy
// is recorded in `copy`. With `pending`, a read-back that takes long may still run when this
// returns.
Status copy_and_read_back(Env& env, const std::string& root, const std::string& from, int source_fd,
                          const FileStatus& opened, int to_folder, const std::string& to_name,
                          ScopedFd target, StagedCopy& copy, PendingReadBack* pending = nullptr) {
    auto made = env.status_of(target.get());
    if (!made) {
        return fail(create_error(root, from, made.error()));
    }
    auto written = copy_file_contents(env, source_fd, target.get(), opened);
    if (!written) {
        return fail(contents_error(root, from, written.error()));
    }
    // A file system that writes out at the close may fail it, or change what it holds then.
    if (auto closed = env.close(target.release()); !closed) {
        return fail(contents_error(root, from, closed.error()));
    }
    auto fd = env.open_at(to_folder, to_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        return fail(contents_error(root, from, fd.error()));
    }
    ScopedFd again(env, *fd);
    auto reopened = env.status_of(again.get());
    if (!reopened) {
        return fail(contents_error(root, from, reopened.error()));
    }
    if (reopened->identity() != made->identity()) {
        return fail(changed_during_transfer_error(root));
    }
    auto landed = read_back_meanwhile(env, std::move(again), *written, reopened->size, pending);
    if (!landed) {
        return fail(contents_error(root, from, landed.error()));
    }
    auto lists = read_access_control(env, source_fd, false);
    if (!lists) {
        return fail(lists_error(root, from, lists.error()));
    }
    copy.add_file(fingerprint_entry(root, from, opened, 0, std::nullopt), made->identity(), opened,
                  written->digest, *landed, std::move(*lists));
    return {};
}

// Copies an opened regular file `from` to the new private file `to_name` in `to_folder` and
// records it.
Status copy_open_file(Env& env, const std::string& root, const std::string& from, int source_fd,
                      const FileStatus& opened, int to_folder, const std::string& to_name,
                      StagedCopy& copy) {
    auto target_fd = env.open_at(to_folder, to_name, kNewFileFlags, kPrivateFileMode);
    if (!target_fd) {
        return fail(taken_name_error(env, root, from, to_name, target_fd.error()));
    }
    return copy_and_read_back(env, root, from, source_fd, opened, to_folder, to_name,
                              ScopedFd(env, *target_fd), copy);
}

// A name the folder's listing told is a regular file: opened at once, without following a
// link, and known by the status of what was opened, which is the one recorded anyway; the
// status of its path before would only repeat it. Whatever else is there by now (the name
// was replaced or removed since the listing), and a file that cannot be opened or inspected,
// take the way of every other item, which tells each of them as it always did.
Status copy_listed_file(Env& env, const std::string& root, const std::string& from, int to_folder,
                        const std::string& to_name, StagedCopy& copy) {
    auto source_fd = env.open(from, kReadOnlyItemFlags | O_NOFOLLOW);
    if (!source_fd) {
        return copy_tree_recording(env, root, from, to_folder, to_name, copy);
    }
    ScopedFd source(env, *source_fd);
    auto opened = env.status_of(source.get());
    if (!opened || !opened->is_regular()) {
        source.close();
        return copy_tree_recording(env, root, from, to_folder, to_name, copy);
    }
    return copy_open_file(env, root, from, source.get(), *opened, to_folder, to_name, copy);
}

Status copy_tree_in_chain(Env& env, const std::string& root, const std::string& from,
                          FolderChain& chain, const std::string& to_name, StagedCopy& copy);

// Copies every entry of folder `from` into the chain's current folder, in name order.
Status copy_folder_entries(Env& env, const std::string& root, const std::string& from,
                           FolderChain& chain, StagedCopy& copy) {
    auto listed = env.list_folder_telling_files(from);
    if (!listed) {
        return fail(
            source_step_error(root, from, "could not list", "could not list it", listed.error()));
    }
    // Byte order, as sort_names.
    std::sort(listed->begin(), listed->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& [name, regular_file] : *listed) {
        auto item_from = join_path(from, name);
        if (!regular_file) {
            if (auto copied = copy_tree_in_chain(env, root, item_from, chain, name, copy);
                !copied) {
                return copied;
            }
            continue;
        }
        auto to_folder = chain.current();
        if (!to_folder) {
            return fail(create_error(root, item_from, to_folder.error()));
        }
        auto copied = copy_listed_file(env, root, item_from, *to_folder, name, copy);
        if (!copied) {
            return copied;
        }
    }
    return {};
}

// Makes the private folder `name` in `folder` and opens it; its identity is the status read
// through that descriptor.
Result<ScopedFd> make_held_folder(Env& env, int folder, const std::string& name, FileStatus& made) {
    if (auto created = env.make_folder_at(folder, name, kPrivateFolderMode); !created) {
        return fail(created.error());
    }
    auto fd = env.open_at(folder, name, kHeldFolderFlags);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd held(env, *fd);
    auto status = env.status_of(held.get());
    if (!status) {
        return fail(status.error());
    }
    made = *status;
    return held;
}

// The copy of the folder `from` (whose status is `status`) as the new private folder
// `to_name` in `to_folder`, recorded, and held open; its mode is set once the whole tree was
// checked, just before it is put in place.
Result<ScopedFd> make_folder_copy(Env& env, const std::string& root, const std::string& from,
                                  const FileStatus& status, int to_folder,
                                  const std::string& to_name, StagedCopy& copy) {
    FileStatus made;
    auto folder = make_held_folder(env, to_folder, to_name, made);
    if (!folder) {
        return fail(taken_name_error(env, root, from, to_name, folder.error()));
    }
    auto lists = folder_lists(env, root, from, status);
    if (!lists) {
        return fail(lists.error());
    }
    copy.add(fingerprint_entry(root, from, status, 1, std::nullopt), made.identity(), status,
             std::move(*lists));
    return folder;
}

// The folder `from` copied into the new folder `to_folder` (opened by make_folder_copy).
Status copy_folder_contents(Env& env, const std::string& root, const std::string& from,
                            int to_folder, StagedCopy& copy) {
    FolderChain chain(env, to_folder);
    return copy_folder_entries(env, root, from, chain, copy);
}

Status copy_tree_in_chain(Env& env, const std::string& root, const std::string& from,
                          FolderChain& chain, const std::string& to_name, StagedCopy& copy) {
    auto status = env.status(from, false);
    auto to_folder = chain.current();
    if (!to_folder) {
        return fail(create_error(root, from, to_folder.error()));
    }
    if (!status || !status->is_folder()) {
        return copy_tree_recording(env, root, from, *to_folder, to_name, copy);
    }
    auto folder = make_folder_copy(env, root, from, *status, *to_folder, to_name, copy);
    if (!folder) {
        return fail(folder.error());
    }
    chain.enter(to_name, std::move(*folder), copy.made.back());
    auto copied = copy_folder_entries(env, root, from, chain, copy);
    chain.leave();
    return copied;
}

}  // namespace

Status copy_tree_recording(Env& env, const std::string& root, const std::string& from,
                           int to_folder, const std::string& to_name, StagedCopy& copy) {
    auto status = env.status(from, false);
    if (!status) {
        return fail(source_step_error(root, from, "could not inspect", "could not inspect it",
                                      status.error()));
    }
    if (status->is_folder()) {
        auto folder = make_folder_copy(env, root, from, *status, to_folder, to_name, copy);
        if (!folder) {
            return fail(folder.error());
        }
        return copy_folder_contents(env, root, from, folder->get(), copy);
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
        return fail(source_step_error(root, from, "could not open", "could not open it",
                                      source_fd.error()));
    }
    ScopedFd source(env, *source_fd);
    auto opened = env.status_of(source.get());
    if (!opened) {
        return fail(source_step_error(root, from, "could not inspect", "could not inspect it",
                                      opened.error()));
    }
    if (!opened->is_regular()) {
        return refused("unsupported filesystem item");
    }
    return copy_open_file(env, root, from, source.get(), *opened, to_folder, to_name, copy);
}

namespace {

// A mode change the file system refuses: not made at all, or refused for an item this copy
// made and owns (a refusal of the set-ID bits alone is tried again without them).
bool refuses_mode_change(const Error& error) {
    return error.os_code == ENOSYS || error.os_code == EOPNOTSUPP || error.os_code == ENOTSUP ||
           error.os_code == EPERM;
}

// The staged copy, listed through its own folders' descriptors from the staging folder down,
// against the source's fresh fingerprint (equal by now to the one recorded while copying):
// each entry in walk order with its name, its type, its size and the digest of the bytes
// written to it, which is known only for the item the copy made (by its identity).
// Sealing, nothing may be missing or extra, and each item then gets its source's mode, a
// folder after its contents, so that the tree stays private until it is whole and checked.
// Once in place, the copy's own modes may let others add to it: only what it holds of the
// copy is checked again.
class StagedTreeCheck {
  public:
    enum class Pass { seal, in_place };

    StagedTreeCheck(Env& env, const std::string& source, const std::vector<FingerprintEntry>& fresh,
                    const StagedCopy& copy, Pass pass)
        : env_(env), source_(source), fresh_(fresh), copy_(copy), pass_(pass) {}

    // The item `name` in the folder open as `folder` is the whole copy.
    Status check_top(int folder, const std::string& name) {
        FolderChain chain(env_, folder);
        auto checked = check_item(chain, name);
        return checked ? check_complete() : checked;
    }
    // The same for the copy's top folder, held open as `fd`.
    Status check_top_folder(int fd) {
        if (fresh_.empty() || fresh_[0].kind != 1 || copy_.made.empty()) {
            return changed();
        }
        next_ = 1;
        FolderChain chain(env_, fd);
        auto checked = check_open_folder(chain, 0);
        return checked ? check_complete() : checked;
    }
    // The top folder's own bits where they were left for after it is in place.
    std::optional<uint32_t> deferred_top_mode() const { return deferred_top_mode_; }

  private:
    // The item `name` in the folder open as `folder` is the next entry; with what follows it
    // when it is a folder.
    Status check_item(FolderChain& chain, const std::string& name) {
        if (next_ >= fresh_.size() || next_ >= copy_.made.size()) {
            return changed();
        }
        const size_t index = next_++;
        auto current = chain.current();
        if (!current) {
            return missing_or(current.error(), index);
        }
        const int folder = *current;
        if (fresh_[index].kind == 1) {
            auto fd = env_.open_at(folder, name, kHeldFolderFlags);
            if (!fd) {
                return missing_or(fd.error(), index);
            }
            chain.enter(name, ScopedFd(env_, *fd), copy_.made[index]);
            auto checked = check_open_folder(chain, index);
            chain.leave();
            return checked;
        }
        auto status = env_.status_at(folder, name);
        if (!status) {
            return missing_or(status.error(), index);
        }
        if (!status->is_regular() || !is_the_copy(*status, index)) {
            return changed();
        }
        uint32_t mode = copy_mode(*status, index);
        if (pass_ == Pass::seal && !copy_.lists[index].empty()) {
            auto fd = env_.open_at(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (!fd) {
                return fail(lists_set_error(index, fd.error()));
            }
            ScopedFd file(env_, *fd);
            auto set = set_lists(file.get(), index, mode);
            if (!set) {
                return set;
            }
        }
        return set_mode(
            [&](uint32_t bits) { return set_mode_at_retrying(env_, folder, name, bits); },
            [&] { return env_.status_at(folder, name); }, mode, index, kPrivateFileMode);
    }

    Status check_open_folder(FolderChain& chain, size_t index) {
        auto current = chain.current();
        if (!current) {
            return missing_or(current.error(), index);
        }
        auto status = env_.status_of(*current);
        if (!status) {
            return fail(check_error(index, status.error()));
        }
        if (!status->is_folder() || !is_the_copy(*status, index)) {
            return changed();
        }
        auto names = env_.list_open_folder(*current);
        if (!names) {
            return fail(check_error(index, names.error()));
        }
        sort_names(*names);
        const std::string& path = fresh_[index].relative_path;
        // Both in the same order: each name of the copy is the next entry of this folder,
        // or one the source lacks.
        for (const std::string& child : *names) {
            const std::string child_path = path.empty() ? child : path + "/" + child;
            if (next_ < fresh_.size() && fresh_[next_].relative_path == child_path) {
                if (auto checked = check_item(chain, child); !checked) {
                    return checked;
                }
            } else if (pass_ == Pass::seal ||
                       (next_ < fresh_.size() && is_inside(fresh_[next_].relative_path, path) &&
                        fresh_[next_].relative_path < child_path)) {
                return changed();  // extra, or an entry before it is missing
            }
        }
        // An entry of this folder that the copy lacks would be next.
        if (next_ < fresh_.size() && is_inside(fresh_[next_].relative_path, path)) {
            return changed();
        }
        // Its children may have let go of its descriptor and opened it again.
        auto again = chain.current();
        if (!again) {
            return missing_or(again.error(), index);
        }
        const int fd = *again;
        uint32_t mode = copy_mode(*status, index);
        if (pass_ == Pass::seal && !copy_.lists[index].empty()) {
            if (auto set = set_lists(fd, index, mode); !set) {
                return set;
            }
        }
        if (index == 0 && pass_ == Pass::seal && (mode & S_IWUSR) == 0) {
            // A folder without its owner's write bit cannot be given another parent: the
            // top one gets its own bits once it is in place.
            deferred_top_mode_ = mode;
            mode |= S_IWUSR;
        }
        return set_mode([&](uint32_t bits) { return set_mode_retrying(env_, fd, bits); },
                        [&] { return env_.status_of(fd); }, mode, index, kPrivateFolderMode);
    }

    // The source's mode, without either set-ID bit where the copy's owner or group is not the
    // source's, as cp does: someone else's program must not run as the user who copied it, nor
    // with a group it was never given. The sticky bit stays.
    uint32_t copy_mode(const FileStatus& made, size_t index) const {
        uint32_t mode = fresh_[index].mode;
        const auto& [owner, group] = copy_.source_owner[index];
        if (made.owner != owner || made.group != group) {
            mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
        }
        return mode;
    }

    // The source's lists on the copy, before its mode (which then sets the lists' mask as the
    // source's mode has it); where they cannot be held, `mode` takes its group bits from the
    // group entry instead.
    Status set_lists(int fd, size_t index, uint32_t& mode) const {
        auto set = apply_access_control(env_, fd, copy_.lists[index]);
        if (!set) {
            return fail(lists_set_error(index, set.error()));
        }
        if (!*set) {
            mode = mode_without_lists(mode, copy_.lists[index]);
        }
        return {};
    }
    Error lists_set_error(size_t index, const Error& error) const {
        return tree_step_error(source_, source_path(index),
                               "could not set the access-control list of the copy of",
                               "could not set the access-control list of the copy", error);
    }

    Status check_complete() const {
        return next_ == fresh_.size() && next_ == copy_.made.size() ? Status() : changed();
    }

    // Where the destination's file system keeps no modes (FAT and exFAT, also over FUSE), the
    // copy keeps what the file system gives it, as cp -r leaves it; one that refuses only the
    // set-ID bits gets the rest. Whether a refused change means no modes is seen on the item:
    // a volume without modes shows its own, while one that kept the private mode the copy was
    // made with (`made_mode`) and refuses to change it would leave the copy private, which
    // cp -r, making each item with its mode, would not; that copy is refused.
    template <typename SetMode, typename Shown>
    Status set_mode(const SetMode& set, const Shown& shown, uint32_t mode, size_t index,
                    mode_t made_mode) const {
        if (pass_ == Pass::in_place) {
            return {};
        }
        auto moded = set(mode);
        if (!moded && moded.error().os_code == EPERM && (mode & 07000) != 0) {
            moded = set(mode & ~static_cast<uint32_t>(07000));
        }
        if (!moded && refuses_mode_change(moded.error())) {
            auto status = shown();
            const uint32_t now = status ? status->mode & 07777 : made_mode;
            if (now == (mode & 07777) || now == (mode & 0777) || now != made_mode) {
                return {};
            }
        }
        if (!moded) {
            return fail(tree_step_error(
                source_, source_path(index), "could not set the permissions of the copy of",
                "could not set the permissions of the copy", moded.error()));
        }
        return {};
    }

    // The item the copy made for this entry, of its source's length, and what was written to
    // it is the source's contents.
    bool is_the_copy(const FileStatus& status, size_t index) const {
        const FingerprintEntry& expected = fresh_[index];
        const FingerprintEntry& recorded = copy_.recorded[index];
        return status.identity() == copy_.made[index] &&
               recorded.relative_path == expected.relative_path && recorded.kind == expected.kind &&
               (expected.kind == 1 || status.size == expected.size) &&
               recorded.digest == expected.digest;
    }

    static bool is_inside(const std::string& path, const std::string& folder) {
        return folder.empty() ? !path.empty()
                              : path.size() > folder.size() && path.starts_with(folder) &&
                                    path[folder.size()] == '/';
    }

    // A name gone, or no longer of its kind (a link now), is a difference like any other.
    Status missing_or(const Error& error, size_t index) const {
        if (error.kind == ErrorKind::not_found || error.os_code == ELOOP ||
            error.os_code == ENOTDIR) {
            return changed();
        }
        return fail(check_error(index, error));
    }

    Status changed() const { return fail(changed_during_transfer_error(source_)); }

    std::string source_path(size_t index) const {
        const std::string& relative = fresh_[index].relative_path;
        return relative.empty() ? source_ : source_ + "/" + relative;
    }
    Error check_error(size_t index, const Error& error) const {
        return tree_step_error(source_, source_path(index), "could not check the copy of",
                               "could not check the copy", error);
    }

    Env& env_;
    const std::string& source_;
    const std::vector<FingerprintEntry>& fresh_;
    const StagedCopy& copy_;
    Pass pass_;
    size_t next_ = 0;
    std::optional<uint32_t> deferred_top_mode_;
};

// The held destination folder, where the plan holds one.
int destination_fd(const PlannedSource& item) {
    return item.destination ? item.destination->fd() : -1;
}

// A file whose copy read back other bytes than were written to it, named where it was written
// (its target, or its place inside the target): the bytes that passed through this process
// differ from those read back; or, where the system copied them, those read back differ from
// what the source holds now while the source was not changed since it was copied (the same
// item, with the same change time). A source changed meanwhile is told by the comparison of
// fingerprints that follows.
Status check_read_back(Env& env, const PlannedSource& item,
                       const std::vector<FingerprintEntry>& fresh, const StagedCopy& copy) {
    for (size_t i = 0; i < copy.recorded.size(); ++i) {
        const auto& landed = copy.landed[i];
        const FingerprintEntry& recorded = copy.recorded[i];
        if (!landed) {
            continue;
        }
        const std::string from = recorded.relative_path.empty()
                                     ? item.source
                                     : join_path(item.source, recorded.relative_path);
        bool differs = false;
        if (copy.written[i]) {
            differs = *copy.written[i] != *landed;
        } else if (i < fresh.size() && fresh[i].relative_path == recorded.relative_path &&
                   fresh[i].digest != landed) {
            const auto& [identity, changed] = copy.source_stamp[i];
            auto now = env.status(from, false);
            differs = now && now->identity() == identity &&
                      now->changed.seconds == changed.seconds &&
                      now->changed.nanoseconds == changed.nanoseconds;
        }
        if (differs) {
            const std::string at = recorded.relative_path.empty()
                                       ? item.target
                                       : join_path(item.target, recorded.relative_path);
            return fail(ErrorKind::other,
                        "the copy written to " + utf8_lossy(at) + " " + kCopyReadBackDifferedText);
        }
    }
    return {};
}

// Checks the source's fresh fingerprint against the one recorded and the staged copy against
// both, sets the copy's own modes, puts it in place and checks that what is there is still
// that copy, whole (for a folder, held open as `top_folder`).
Status verify_and_finalize(Env& env, const PlannedSource& item, UniqueFolder staging,
                           const std::string& payload, uint32_t payload_mode, StagedCopy& copy,
                           CopyRunRecord& record, int top_folder = -1,
                           PendingReadBack* pending = nullptr) {
    auto fresh = fingerprint_after_transfer(env, item.handle.device(), item.handle.inode(),
                                            item.source, copy.recorded.size());
    if (pending && pending->valid()) {
        auto landed = pending->get();
        if (!landed) {
            return fail(contents_error(item.source, item.source, landed.error()));
        }
        copy.landed.front() = *landed;
        if (!copy.written.front()) {
            copy.recorded.front().digest = *landed;
        }
    }
    if (!fresh) {
        return fail(fresh.error());
    }
    if (auto stored = check_read_back(env, item, *fresh, copy); !stored) {
        return stored;
    }
    if (auto same = compare_fingerprints(item.source, *fresh, copy.recorded); !same) {
        return same;
    }
    StagedTreeCheck seal(env, item.source, *fresh, copy, StagedTreeCheck::Pass::seal);
    if (auto sealed = seal.check_top(staging.fd(), kPayloadName); !sealed) {
        return sealed;
    }
    if (auto planned = verify_destination(env, item); !planned) {
        return planned;
    }
    // The payload checked is still the one about to be put in place.
    auto payload_now = env.status_at(staging.fd(), kPayloadName);
    if (!payload_now || payload_now->identity() != copy.made.front()) {
        return fail(changed_during_transfer_error(item.source));
    }
    LandingCheck landed{copy.made.front(), {}};
    if (top_folder >= 0) {
        landed.whole = [&] {
            StagedTreeCheck again(env, item.source, *fresh, copy, StagedTreeCheck::Pass::in_place);
            return again.check_top_folder(top_folder);
        };
    }
    const std::string target_name = target_place(item).name;
    const auto deferred_mode = top_folder >= 0 ? seal.deferred_top_mode() : std::nullopt;
    if (deferred_mode) {
        // Until the bits are back, the record says which they are.
        (void)record.record_deferred_mode(
            DeferredMode{target_name, copy.made.front(), *deferred_mode & 07777});
    }
    RecordedClaims claims(record, target_name);
    auto finalized = finalize_staged_item(env, std::move(staging), payload, item.target,
                                          payload_mode, target_place(item).folder, landed, &claims);
    if (finalized && deferred_mode) {
        if (auto set = set_mode_retrying(env, top_folder, *deferred_mode); !set) {
            return fail(set.error().kind,
                        "the copy was put in place, but its permissions could not be set: " +
                            set.error().text);
        }
    }
    if (deferred_mode) {
        (void)record.record_deferred_mode(std::nullopt);
    }
    return finalized;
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
    StagedCopy copy;
    auto payload =
        make_folder_copy(env, item.source, item.source, *status, staging->fd(), kPayloadName, copy);
    if (!payload) {
        return fail(payload.error());
    }
    if (auto copied = copy_folder_contents(env, item.source, item.source, payload->get(), copy);
        !copied) {
        return copied;
    }
    const std::string payload_path = join_path(staging->path(), kPayloadName);
    return verify_and_finalize(env, item, std::move(*staging), payload_path, kPrivateFolderMode,
                               copy, record, payload->get());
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
    auto payload_fd = env.open_at(staging->fd(), kPayloadName, kNewFileFlags, kPrivateFileMode);
    if (!payload_fd) {
        return fail(at_stage("could not create the copy", payload_fd.error()));
    }
    StagedCopy copy;
    PendingReadBack pending;
    if (auto copied =
            copy_and_read_back(env, item.source, item.source, source.get(), *status, staging->fd(),
                               kPayloadName, ScopedFd(env, *payload_fd), copy, &pending);
        !copied) {
        return copied;
    }
    return verify_and_finalize(env, item, std::move(*staging), payload, kPrivateFileMode, copy,
                               record, -1, &pending);
}

// The item just put in place as `name` in `destination_fd` is the payload and still holds the
// whole copy; otherwise the copy fails, and what is there is left as it is (it may hold what
// others put there since).
Status check_landed(Env& env, int destination_fd, const std::string& name,
                    const LandingCheck& landing) {
    auto at_target = env.status_at(destination_fd, name);
    if (!at_target || at_target->identity() != landing.identity) {
        return fail(ErrorKind::other, kNotPutInPlaceText);
    }
    if (landing.whole) {
        if (auto whole = landing.whole(); !whole) {
            const Error& error = whole.error();
            return fail(error.kind, std::string(kChangedInPlaceText) +
                                        (error.os_code != 0 ? ": " + error.text : ""));
        }
    }
    return {};
}

}  // namespace

Status finalize_staged_item(Env& env, UniqueFolder staging, const std::string& payload,
                            const std::string& target, uint32_t initial_mode, int destination_fd,
                            const std::optional<LandingCheck>& landing, ClaimRecorder* claims) {
    // Inside the staging folder's and the destination's own descriptors when both are held:
    // the item then arrives in the folder that was planned, wherever the paths lead now.
    const auto name = file_name_of(target);
    const bool held = staging.fd() >= 0 && destination_fd >= 0 && name;
    RenameOutcome outcome =
        held ? rename_no_clobber_at(env, staging.fd(), kPayloadName, destination_fd, *name, claims)
             : rename_no_clobber(env, payload, target);
    if (outcome.renamed()) {
        if (held && landing) {
            if (auto whole = check_landed(env, destination_fd, *name, *landing); !whole) {
                return whole;
            }
        }
        if (auto removed = staging.remove_empty(); !removed) {
            env.report("Vantorelk could not remove empty staging directory " +
                       utf8_lossy(staging.path()) + ": " + removed.error().text);
        }
        return {};
    }
    Error error =
        outcome.unsupported() ? Error(ErrorKind::other, kCannotFinalizeText) : outcome.error;
    auto reset = staging.fd() >= 0
                     ? set_mode_at_retrying(env, staging.fd(), kPayloadName, initial_mode)
                     : set_path_mode_retrying(env, payload, initial_mode);
    if (!reset) {
        error.text +=
            "; also could not prepare the staging item for cleanup: " + reset.error().text;
    }
    return fail(std::move(error));  // the staging folder goes with its owner
}

namespace {

Status copy_all(Env& env, const std::vector<std::string>& paths, const std::string& destination,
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

}  // namespace

Status copy_items(Env& env, const std::vector<std::string>& paths, const std::string& destination,
                  const std::string& journal_folder) {
    return shortened(copy_all(env, paths, destination, journal_folder));
}

}  // namespace vt::transfer

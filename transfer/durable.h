#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/env.h"
#include "transfer/error.h"

namespace vt::transfer {

// The result of the only rename the engine uses.
struct RenameOutcome {
    enum class Kind { renamed, unsupported, error };
    Kind kind = Kind::renamed;
    Error error;  // the system error when kind is error; the reason when unsupported

    bool renamed() const { return kind == Kind::renamed; }
    bool unsupported() const { return kind == Kind::unsupported; }
};

// Renames without ever replacing an existing item. Where the system's rename cannot refuse
// a taken name (EINVAL, EOPNOTSUPP, ENOSYS) anything but a folder is given its new name by a
// hard link and the removal of the old one. Volumes or paths where neither can be done
// (EXDEV, no hard links either, a NUL in a path) give unsupported; never retried.
RenameOutcome rename_no_clobber(Env& env, const std::string& from, const std::string& to);
// Where the rename cannot refuse a taken name, a folder's new name is claimed first by
// making an empty folder there (which refuses a taken name), and the folder is then renamed
// over that claim, which the system's rename replaces only while it is an empty folder. The
// claim is recorded in the owner's data folder (the move's journal, the copy's record): the
// intent, on the device, before the claim is made, and its identity once it is, so that the
// next start can remove a claim a kill left. Nothing inside the folders others may reach
// decides what is removed.
class ClaimRecorder {
  public:
    virtual ~ClaimRecorder() = default;
    // The claim is about to be made; `since_ms` is the wall clock before it. A failure here
    // makes no claim.
    virtual Status intend(uint64_t since_ms) = 0;
    // The claim was made and is this folder. A failure here takes the claim back.
    virtual Status made(const ItemIdentity& identity) = 0;
    // The rename is done, or the claim was taken back.
    virtual void forget() = 0;
};

// The same with each name inside an open folder (or a path beside AT_FDCWD), so that a path
// changed meanwhile cannot send the item anywhere else.
RenameOutcome rename_no_clobber_at(Env& env, int from_folder, const std::string& from,
                                   int to_folder, const std::string& to,
                                   ClaimRecorder* claims = nullptr);

// A claim a kill may have left as `name` in the open folder `folder`, recorded with the
// wall clock of its intent and, when it was made, its identity. Only the empty folder the
// claim made is removed: the one with that identity or, where only the intent was recorded,
// an empty folder of this user changed no earlier than the intent (no other user can make one,
// and one of this user's that was there before the intent is older). Whatever else has the
// name is left alone. True when nothing of the claim is left; a failure is reported.
bool settle_recorded_claim(Env& env, int folder, const std::string& name, uint64_t since_ms,
                           const std::optional<ItemIdentity>& identity, const std::string& shown);

// Mode changes, repeated while a signal interrupts them.
Status set_mode_retrying(Env& env, int fd, uint32_t mode);
Status set_path_mode_retrying(Env& env, const std::string& path, uint32_t mode);
Status set_mode_at_retrying(Env& env, int folder, const std::string& name, uint32_t mode);

// A folder moved or put in place with its owner's write bit added, open as `fd`, gets its own
// bits `mode` back while it has exactly those and that bit (nothing else changed them since),
// flushed when `flush` says so; nothing is done otherwise.
Status put_back_folder_bits(Env& env, int fd, uint32_t mode, bool flush);

// Opens a folder read-only and flushes it to the device, repeating while interrupted.
Status flush_folder(Env& env, const std::string& folder);

// Creates the folder with its missing parents (mode 0777 less the umask); nothing flushed.
Status create_dir_all(Env& env, const std::string& folder);

// Creates the folder and its missing parents (0777 before the umask), then flushes it and
// every folder above it up to and including "/", also when all of them existed.
Status create_dir_all_durable(Env& env, const std::string& folder);

// Flushes the new path's parent, then the old path's, once when they are the same.
Status sync_rename_parents(Env& env, const std::string& from, const std::string& to);

// Writes `bytes` whole, repeating a write that a signal interrupted; a write that writes
// nothing fails with "failed to write whole buffer".
Status write_whole(Env& env, int fd, std::span<const std::byte> bytes);
// Reads a small file from its offset to its end, repeating a read that a signal interrupted;
// it stops once more than `limit` bytes were read, so a longer text means a larger file.
Result<std::string> read_small_file(Env& env, int fd, size_t limit);
// Flushes an open file, repeating while interrupted.
Status sync_retrying(Env& env, int fd);

// The two names of a new record: written under `pending`, shown under `name`.
struct RecordNames {
    std::string pending;
    std::string name;
};

struct NewDurableFile {
    std::string path;
    ScopedFd file;  // open for writing
};

// A new private file in `folder` holding `bytes`, on the device whole or not at all: written
// and flushed under its pending name, then given its own name by a rename that replaces
// nothing, and the folder flushed. Each call of `next_names` draws the names for one attempt;
// a name that is taken draws again, up to `attempts` times, then fails with `exhausted_text`.
// Where the folder's file system cannot rename without replacing, the file is created under
// its own name instead (a kill during that short write can leave it empty or cut). A failed
// write or flush of the file removes it; when only the folder's flush fails, the complete file
// stays.
Result<NewDurableFile> write_new_durable_file(Env& env, const std::string& folder,
                                              const std::function<RecordNames()>& next_names,
                                              std::span<const std::byte> bytes, int attempts,
                                              const std::string& exhausted_text);

// The names in a journal folder, sorted, so recovery settles journals in a fixed order;
// none when the folder does not exist.
Result<std::vector<std::string>> sorted_journal_names(Env& env, const std::string& folder);

}  // namespace vt::transfer

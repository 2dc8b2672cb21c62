#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transfer/access_control.h"
#include "transfer/durable.h"
#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/fingerprint.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {

inline constexpr const char* kStagingPrefix = ".vantorelk-";
// The item's name inside its staging folder.
inline constexpr const char* kPayloadName = "payload";
// What a copy is made with until its own modes are set, last: no one else may open it.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr const char* kCannotFinalizeText =
    "could not finalize the staged item: the destination's file system cannot put an item in "
    "place without the risk of replacing another";

// "could not <verb> <item>: <error>", with the completed-count sentence when items finished.
std::string transfer_failure_message(const std::string& verb, const std::string& item,
                                     uint64_t completed, const Error& error);

// One item's copy as it is made: the fingerprint recorded of its source and, for each of its
// entries, the identity of the item made for it in the staging folder.
// For a file, also the digest of the copy as it read back, after its writing descriptor was
// closed, from where it was written (none for a folder), and the digest of the bytes written
// where they passed through this process (none where the system copied them). The recorded
// digest is the written one, or where the system copied the bytes, the read-back one.
struct StagedCopy {
    std::vector<FingerprintEntry> recorded;
    std::vector<ItemIdentity> made;
    std::vector<std::optional<Digest>> landed;
    std::vector<std::optional<Digest>> written;
    // The source's owner and group as copied: a copy owned otherwise loses its set-ID bits.
    std::vector<std::pair<uint32_t, uint32_t>> source_owner;
    // The source item and its change time (ctime) as it was copied: a source changed in place
    // since then has another, whatever times it was given back.
    std::vector<std::pair<ItemIdentity, RawTime>> source_stamp;
    // The source's access-control lists, set on the copy with its mode.
    std::vector<AccessControl> lists;
    void add(FingerprintEntry entry, const ItemIdentity& identity, const FileStatus& source,
             AccessControl source_lists = {});
    // The same for a file, with its digests.
    void add_file(FingerprintEntry entry, const ItemIdentity& identity, const FileStatus& source,
                  const std::optional<Digest>& written_digest, const Digest& landed_digest,
                  AccessControl source_lists);
};
inline constexpr const char* kCopyReadBackDifferedText =
    "read back different from its source: the destination did not store what was written, "
    "and nothing was put in place";

// Copies the item `from` of the tree whose top is `root` to the new item `to_name` inside the
// folder open as `to_folder`, private (kPrivateFolderMode, kPrivateFileMode) and without its
// mode yet; every item below it is made inside its own folder's descriptor.
Status copy_tree_recording(Env& env, const std::string& root, const std::string& from,
                           int to_folder, const std::string& to_name, StagedCopy& copy);

// What an item put in place must still be once it is there: the payload (`identity`), and
// whole, as `whole` (when given) finds it through its own descriptors.
struct LandingCheck {
    ItemIdentity identity;
    std::function<Status()> whole;
};
inline constexpr const char* kNotPutInPlaceText =
    "another item took the place of the copy as it was put in place";
inline constexpr const char* kChangedInPlaceText =
    "the copy was not found whole where it was put, and was left there as it is";

// Renames the payload to the target without replacing anything. With the destination's
// descriptor (and a staging folder made inside it), the rename is made inside the two
// folders' descriptors rather than by path, and then `landing` is checked: when the item
// there is not the payload, or not whole, the copy fails and the item is left as it is.
// Where the target's name must be claimed first, the claim is recorded through `claims`.
Status finalize_staged_item(Env& env, UniqueFolder staging, const std::string& payload,
                            const std::string& target, uint32_t initial_mode,
                            int destination_fd = -1,
                            const std::optional<LandingCheck>& landing = std::nullopt,
                            ClaimRecorder* claims = nullptr);

// The copy engine: each item built in a hidden staging folder in the destination, checked
// against its source's fingerprint and put in place by a rename that replaces nothing.
// With a journal folder, each staging folder is recorded there while it exists.
Status copy_items(Env& env, const std::vector<std::string>& paths, const std::string& destination,
                  const std::string& journal_folder = {});

}  // namespace vt::transfer

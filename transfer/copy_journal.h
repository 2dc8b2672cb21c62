#pragma once

// Each running copy keeps a small record naming its staging folder, so that a start after
// a kill can remove the partial copy that folder holds.

#include <optional>
#include <string>

#include "transfer/durable.h"
#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {

inline constexpr const char* kCopyRecordPrefix = "copy-";
inline constexpr size_t kCopyRecordSizeLimit = 64 * 1024;

// A folder's target name in the destination claimed by an empty folder of the copy's own
// (where renames cannot refuse a taken name): the name, the wall clock just before the claim
// was made and, once it was, its identity.
struct CopyClaim {
    std::string name;
    uint64_t since_ms = 0;
    std::optional<ItemIdentity> identity;
    bool operator==(const CopyClaim&) const = default;
};

// A top folder without its owner's write bit is put in place with that bit (no other folder
// takes it otherwise) and gets its own bits right after: its name in the destination, the
// copy's identity and those bits, for the next start to put back when a kill came between.
struct DeferredMode {
    std::string name;
    ItemIdentity identity;
    uint32_t mode = 0;
    bool operator==(const DeferredMode&) const = default;
};

// What one record says: the destination folder, the staging folder's name in it and, once
// the folder was made, its identity; the claim of the item's target name while one is under
// way, and a top folder's bits still to be put back.
struct CopyRecord {
    std::string destination;
    std::string staging_name;
    std::optional<ItemIdentity> identity;
    std::optional<CopyClaim> claim;
    std::optional<DeferredMode> deferred;
    bool operator==(const CopyRecord&) const = default;
};

std::string copy_record_bytes(const CopyRecord& record);
// Refuses anything but the name of a staging folder as the copy names them (the hidden
// prefix and six letters or digits) directly inside an absolute destination, and a claim that
// is not one name. Records of the versions before (no identity; no claim) are read too.
std::optional<CopyRecord> parse_copy_record(const std::string& bytes);

// The record of one copy run. It names the staging folder of the item being copied, and is
// written and flushed once, just before the run's first staging folder is made; the folder's
// identity once it is made, and each later staging folder's name and then identity, replace
// what it said in place, unflushed (nothing else on the copy path is flushed either). It goes
// when the run ends. Without a journal folder nothing is recorded; a record that cannot be
// written is reported once and the run goes on unrecorded.
class CopyRunRecord {
  public:
    CopyRunRecord(Env& env, std::string journal_folder);
    CopyRunRecord(const CopyRunRecord&) = delete;
    CopyRunRecord& operator=(const CopyRunRecord&) = delete;
    ~CopyRunRecord();

    // Before the staging folder `staging_name` is made in `destination`, and again with its
    // identity once it is made.
    void name_staging(const std::string& destination, const std::string& staging_name,
                      std::optional<ItemIdentity> identity = std::nullopt);
    // The claim of the current item's target name (none: it is over), replacing the record
    // whole and on the device. Without a record, nothing is recorded.
    Status record_claim(std::optional<CopyClaim> claim);
    // The current item's top folder bits still to be put back (none: they are), the same way.
    Status record_deferred_mode(std::optional<DeferredMode> deferred);

  private:
    void give_up(const Error& error);
    Status replace_record();

    Env& env_;
    std::string folder_;
    std::string path_;
    std::optional<ScopedFd> file_;
    CopyRecord current_;
};

// The claims of one item's target name, recorded in the run's record.
class RecordedClaims final : public ClaimRecorder {
  public:
    RecordedClaims(CopyRunRecord& record, std::string name)
        : record_(record), name_(std::move(name)) {}
    Status intend(uint64_t since_ms) override;
    Status made(const ItemIdentity& identity) override;
    void forget() override;

  private:
    CopyRunRecord& record_;
    std::string name_;
    uint64_t since_ms_ = 0;
};

// A new private staging folder in `parent` (made inside `parent_fd` when one is given),
// named in the run's record before it exists, and its identity recorded once it does.
Result<UniqueFolder> create_recorded_staging(Env& env, CopyRunRecord& record,
                                             const std::string& parent, int parent_fd = -1);

// Removes the staging folders that interrupted copies left, then their records. A folder is
// removed only when it is the one the copy made: the one with the recorded identity, or, for
// a record that names none (written before the folder was made, or by the version before),
// a folder of this user holding nothing but the payload. A recorded claim is settled first
// (settle_recorded_claim). Anything else under the recorded name is left in
// place and the record removed, with one line. Folders are removed through descriptors and
// never through a link; a record whose folder could not be removed stays, and the reason is
// reported. Only a failure to list the folder is returned.
Status recover_interrupted_copies(Env& env, const std::string& journal_folder);

}  // namespace vt::transfer

#pragma once

// Each running copy keeps a small record naming its staging folder, so that a start after
// a kill can remove the partial copy that folder holds.

#include <optional>
#include <string>

#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/unique_folder.h"

namespace vt::transfer {

inline constexpr const char* kCopyRecordPrefix = "copy-";
inline constexpr size_t kCopyRecordSizeLimit = 64 * 1024;

// What one record says: the destination folder and the staging folder's name in it.
struct CopyRecord {
    std::string destination;
    std::string staging_name;
    bool operator==(const CopyRecord&) const = default;
};

std::string copy_record_bytes(const CopyRecord& record);
// Refuses anything but a staging name with the engine's hidden prefix directly inside an
// absolute destination.
std::optional<CopyRecord> parse_copy_record(const std::string& bytes);

// The record of one copy run. It names the staging folder of the item being copied, and is
// written and flushed once, just before the run's first staging folder is made; each later
// staging folder's name replaces the last one in place, unflushed (nothing else on the copy
// path is flushed either). It goes when the run ends. Without a journal folder nothing is
// recorded; a record that cannot be written is reported once and the run goes on unrecorded.
class CopyRunRecord {
  public:
    CopyRunRecord(Env& env, std::string journal_folder);
    CopyRunRecord(const CopyRunRecord&) = delete;
    CopyRunRecord& operator=(const CopyRunRecord&) = delete;
    ~CopyRunRecord();

    // Before the staging folder `staging_name` is made in `destination`.
    void name_staging(const std::string& destination, const std::string& staging_name);

  private:
    void give_up(const Error& error);

    Env& env_;
    std::string folder_;
    std::string path_;
    std::optional<ScopedFd> file_;
};

// A new staging folder in `parent` (made inside `parent_fd` when one is given), named in the
// run's record before it exists.
Result<UniqueFolder> create_recorded_staging(Env& env, CopyRunRecord& record,
                                             const std::string& parent, int parent_fd = -1);

// Removes the staging folders that interrupted copies left, then their records. Folders are
// removed through descriptors and never through a link; a record whose folder could not
// be removed stays, and the reason is reported. Only a failure to list the folder is
// returned.
Status recover_interrupted_copies(Env& env, const std::string& journal_folder);

}  // namespace vt::transfer

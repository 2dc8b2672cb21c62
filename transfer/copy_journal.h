#pragma once

// Each running copy keeps a small record naming its staging folder, so that a start after
// a kill can remove the partial copy that folder holds.

#include <optional>
#include <string>
#include <utility>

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

// A staging folder whose record is on the device before the folder exists; the record
// goes once the folder has gone (members are destroyed in reverse order).
class JournaledStaging {
  public:
    // Without a journal folder no record is kept. A record that cannot be written is
    // reported and `journal_folder` cleared: the copy, and the rest of its run, go on
    // unrecorded.
    static Result<JournaledStaging> create(Env& env, std::string& journal_folder,
                                           const std::string& parent);

    JournaledStaging(JournaledStaging&&) noexcept = default;
    ~JournaledStaging() = default;

    UniqueFolder& folder() { return *folder_; }

  private:
    struct RecordFile {
        Env* env = nullptr;
        std::string path;
        RecordFile() = default;
        RecordFile(RecordFile&& other) noexcept
            : env(other.env), path(std::exchange(other.path, {})) {}
        ~RecordFile();
    };

    JournaledStaging() = default;

    RecordFile record_;
    std::optional<UniqueFolder> folder_;
};

// Removes the staging folders that interrupted copies left, then their records. Folders are
// removed through descriptors and never through a link; a record whose folder could not
// be removed stays, and the reason is reported. Only a failure to list the folder is
// returned.
Status recover_interrupted_copies(Env& env, const std::string& journal_folder);

}  // namespace vt::transfer

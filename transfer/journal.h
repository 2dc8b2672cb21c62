#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "transfer/env.h"

namespace vt::transfer {

// A folder's name claimed by an empty folder of the move's own (where renames cannot refuse
// a taken name): which of the record's places it is, when the claim was about to be made
// (wall clock, ms), and, once it was made, its identity.
struct RecordedClaim {
    std::string place;  // "original", "quarantine" or "target"
    uint64_t since_ms = 0;
    std::optional<ItemIdentity> identity;
    bool operator==(const RecordedClaim&) const = default;
};

// The journal of one item being moved.
struct MoveJournalRecord {
    std::string original;    // where the item was before the move
    std::string quarantine;  // "source" inside the container
    std::string container;   // the hidden folder beside the source
    std::string target;      // where the item goes
    // A folder without its owner's write bit is moved with that bit added (another folder
    // takes it only so); these are its permission bits to put back.
    std::optional<uint32_t> mode;
    // The container as it was made: recovery acts only on the folder with this identity.
    std::optional<ItemIdentity> container_identity;
    std::optional<RecordedClaim> claim;
    bool operator==(const MoveJournalRecord&) const = default;
};

// Compact JSON, members in this order; a path that is not UTF-8 cannot be written.
Result<std::string> journal_json(const MoveJournalRecord& record);

// Members in any order, unknown ones skipped, or an array of exactly four strings. A known
// member of the wrong kind, or given twice, is refused.
Result<MoveJournalRecord> parse_journal(std::string_view text);

}  // namespace vt::transfer

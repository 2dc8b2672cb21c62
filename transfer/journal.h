#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vt::transfer {

// The journal of one item being moved.
struct MoveJournalRecord {
    std::string original;    // where the item was before the move
    std::string quarantine;  // "source" inside the container
    std::string container;   // the hidden folder beside the source
    std::string target;      // where the item goes
    // A folder without its owner's write bit is moved with that bit added (another folder
    // takes it only so); these are its permission bits to put back.
    std::optional<uint32_t> mode;
    bool operator==(const MoveJournalRecord&) const = default;
};

// Compact JSON, members in this order; a path that is not UTF-8 cannot be written.
Result<std::string> journal_json(const MoveJournalRecord& record);

// Members in any order, unknown ones skipped, or an array of exactly four strings.
Result<MoveJournalRecord> parse_journal(std::string_view text);

}  // namespace vt::transfer

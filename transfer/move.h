#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "transfer/durable.h"
#include "transfer/env.h"
#include "transfer/error.h"
#include "transfer/journal.h"
#include "transfer/plan.h"

namespace vt::transfer {

inline constexpr const char* kQuarantinePrefix = ".vantorelk-move-";
inline constexpr int kJournalNameAttempts = 1024;
// A journal is written under this prefix (and without the ".json" extension) and renamed
// once it is whole and on the device.
inline constexpr const char* kPendingJournalPrefix = ".pending-";

// What the rollback and the clean-up of one item need. While a move runs it holds the source's
// folder and the container open: the item is renamed and the container removed through them,
// so no other user who renames or swaps names in a shared folder can make the move act on
// anything but its own container. Without them (-1), paths are used.
struct MoveQuarantine {
    std::string container;
    std::string quarantine;
    std::string journal;
    int source_folder = -1;
    int container_fd = -1;
    std::string container_name;
    ItemIdentity container_identity;
    // A folder moved with its owner's write bit added: its descriptor and its own bits.
    int item_fd = -1;
    std::optional<uint32_t> item_mode;
    // The item's journal as written, where the claims of its renames are recorded.
    MoveJournalRecord* record = nullptr;
};

// Puts back the bits of a folder that was moved with its owner's write bit added.
void put_back_mode(Env& env, const MoveQuarantine& quarantine);

// The item's name inside its container.
inline constexpr const char* kQuarantineName = "source";
// What a move made inside a private container is private too until it is in place.
inline constexpr mode_t kContainerMode = 0700;

// Where the quarantined item is now: inside the held container wherever that folder is by
// now (another user may have renamed it), else its journal's path.
std::string quarantine_place(Env& env, const MoveQuarantine& quarantine);

// One counter for the whole process; every journal name attempt takes the next value.
extern std::atomic<uint32_t> journal_sequence;

void remove_move_journal(Env& env, const std::string& journal);

// Replaces a move's journal with `record`: written and flushed under its pending name, renamed
// over the journal, and the folder flushed, so the journal is always one whole record.
Status rewrite_move_journal(Env& env, const std::string& journal, const MoveJournalRecord& record);

// Records the claim of one rename of a move (at one of its journal's places) in its journal.
class JournalClaims final : public ClaimRecorder {
  public:
    JournalClaims(Env& env, std::string journal, MoveJournalRecord& record, std::string place)
        : env_(env), journal_(std::move(journal)), record_(record), place_(std::move(place)) {}
    Status intend(uint64_t since_ms) override;
    Status made(const ItemIdentity& identity) override;
    void forget() override;

  private:
    Env& env_;
    std::string journal_;
    MoveJournalRecord& record_;
    std::string place_;
};
inline constexpr const char* kClaimAtOriginal = "original";
inline constexpr const char* kClaimAtQuarantine = "quarantine";
inline constexpr const char* kClaimAtTarget = "target";
Status restore_quarantined_source(Env& env, const PlannedSource& item,
                                  const MoveQuarantine& quarantine);
void finish_restore_cleanup(Env& env, const MoveQuarantine& quarantine);
Error source_retained_error(const std::string& quarantine, const Error& error);
std::string rollback_failed_error(Env& env, const PlannedSource& item,
                                  const MoveQuarantine& quarantine, uint64_t completed,
                                  const Error& error);

// The journaled move: each item goes source -> quarantine -> target by renames that replace
// nothing, each flushed, with its identity checked and a journal on disk the whole time.
Status move_items(Env& env, const std::vector<std::string>& sources, const std::string& destination,
                  const std::string& journal_folder);

}  // namespace vt::transfer

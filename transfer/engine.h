#pragma once

// What the rest of the application calls: start-up and the transfer commands.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vt::transfer {

// Creates the folder with its missing parents, then flushes it and every folder above it.
vt::Status create_dir_all_durable(const std::string& folder);

// Start-up recovery settles what runs that ended left in the data folder; it must never act
// on the live work of another instance on the same folder (one the single-instance guard
// could not stop). Each instance holds the lock file "journals.lock" in the data folder for
// its life: recovery runs only while one instance holds it alone (an exclusive flock), which
// it then keeps shared, so no later start recovers while this one still runs.
inline constexpr const char* kJournalLockName = "journals.lock";

class JournalOwnership {
  public:
    // Opens (creates) the lock file, never through a link, and takes it alone when it can.
    static JournalOwnership take(const std::string& lock_path);
    JournalOwnership(JournalOwnership&& other) noexcept;
    JournalOwnership& operator=(JournalOwnership&&) = delete;
    JournalOwnership(const JournalOwnership&) = delete;
    ~JournalOwnership();

    // Why this instance must leave the journals and records alone; none when it may
    // recover them.
    const std::optional<std::string>& refusal() const { return refusal_; }
    // Recovery is over: the lock stays held, shared with later instances.
    void share();

  private:
    JournalOwnership(int fd, std::optional<std::string> refusal)
        : fd_(fd), refusal_(std::move(refusal)) {}
    int fd_ = -1;
    std::optional<std::string> refusal_;
};

// Settles the journals an interrupted run left; only a failure to list the folder is
// returned, everything else is reported on standard error.
vt::Status recover_interrupted_moves(const std::string& journal_folder);

// Removes the staging folders of copies a kill interrupted; only a failure to list the
// folder is returned, everything else is reported on standard error.
vt::Status recover_interrupted_copies(const std::string& journal_folder);

// The copy engine, each running copy recorded in the journal folder; the error is the text
// for the page.
vt::Status copy_items(const std::vector<std::string>& paths, const std::string& destination,
                      const std::string& journal_folder = {});

// At exit: removes the temporary files of archives whose jobs have not finished; those jobs
// give up at their next block and fail with kArchiveStoppedText, and none starts after this.
void remove_unfinished_archives();

// At start: removes the temporary archives a killed run left in the capture folder, and
// their work folders when nothing else is in them. Only "zip-<digits>" folders of the
// capture folder itself are looked into, only regular files of the temporary name are
// removed, and no link is followed. A sweep that cannot look simply leaves the files.
// Called only by an instance that may recover (its JournalOwnership taken alone), since
// the archives another running instance is writing look the same.
void remove_abandoned_archives(const std::string& capture_folder);

// The journaled move engine; the error is the text for the page.
vt::Status move_items(const std::vector<std::string>& paths, const std::string& destination,
                      const std::string& journal_folder);

}  // namespace vt::transfer

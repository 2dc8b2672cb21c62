#pragma once

// Archives are written under a hidden temporary name and renamed once complete. The
// temporary files of jobs still running are listed here, so that the application's exit
// removes them and stops those jobs instead of leaving truncated archives behind; what a
// kill leaves is swept at the next start that runs alone (remove_abandoned_archives).

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "transfer/env.h"
#include "transfer/error.h"

namespace vt::transfer {

class UnfinishedArchives {
  public:
    // Fails once the exit has removed the list: no archive is started after it.
    Status add(const std::string& temporary);
    // Gives the finished archive its name, never replacing anything; fails when the exit
    // already removed the temporary file.
    Status finish(Env& env, const std::string& temporary, const std::string& final_path);
    // Removes a failed job's temporary file.
    void discard(Env& env, const std::string& temporary);
    // At exit: removes every temporary file still listed (and its work folder when empty);
    // later jobs cannot start, and running ones give up at their next block.
    void remove_all(Env& env);
    // True once remove_all() ran: a running job stops and fails with kArchiveStoppedText.
    bool stopping() const { return stopping_.load(); }

  private:
    std::mutex mutex_;
    std::set<std::string> temporaries_;
    std::atomic<bool> stopping_{false};
};

// A job's failure when the exit stopped it, or when it would start after the exit.
inline constexpr const char* kArchiveStoppedText =
    "the archive was not finished because the application quit";
// The file name an archive has while it is written.
inline constexpr const char* kTemporaryArchiveName = ".vantorelk-archive.partial";
// The start of every work folder's name ("zip-<ms>").
inline constexpr const char* kArchiveFolderPrefix = "zip-";

// The application's one list.
UnfinishedArchives& unfinished_archives();

}  // namespace vt::transfer

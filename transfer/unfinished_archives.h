#pragma once

// Archives are written under a hidden temporary name and renamed once complete. The
// temporary files of jobs still running are listed here, so that the application's exit
// removes them instead of leaving truncated archives behind.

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
    // later jobs cannot start.
    void remove_all(Env& env);

  private:
    std::mutex mutex_;
    std::set<std::string> temporaries_;
    bool closed_ = false;
};

// The application's one list.
UnfinishedArchives& unfinished_archives();

}  // namespace vt::transfer

#include "transfer/unfinished_archives.h"

#include "transfer/durable.h"
#include "transfer/paths.h"

namespace vt::transfer {

namespace {

constexpr const char* kQuittingText = "the archive was not finished because the application quit";

}  // namespace

Status UnfinishedArchives::add(const std::string& temporary) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return fail(ErrorKind::other, kQuittingText);
    }
    temporaries_.insert(temporary);
    return {};
}

Status UnfinishedArchives::finish(Env& env, const std::string& temporary,
                                  const std::string& final_path) {
    // Held across the rename, so that the exit either removes the file or sees it renamed.
    std::lock_guard lock(mutex_);
    if (temporaries_.erase(temporary) == 0) {
        return fail(ErrorKind::other, kQuittingText);
    }
    RenameOutcome renamed = rename_no_clobber(env, temporary, final_path);
    if (renamed.renamed()) {
        return {};
    }
    (void)env.remove_file(temporary);
    if (renamed.unsupported()) {
        return fail(ErrorKind::other, "could not give the archive its name");
    }
    return fail(std::move(renamed.error));
}

void UnfinishedArchives::discard(Env& env, const std::string& temporary) {
    std::lock_guard lock(mutex_);
    if (temporaries_.erase(temporary) > 0) {
        (void)env.remove_file(temporary);
    }
}

void UnfinishedArchives::remove_all(Env& env) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const std::string& temporary : temporaries_) {
        (void)env.remove_file(temporary);
        // The job's own work folder, when nothing else is in it.
        if (auto folder = parent_of(temporary)) {
            (void)env.remove_folder(*folder);
        }
    }
    temporaries_.clear();
}

UnfinishedArchives& unfinished_archives() {
    // Never destroyed: a job still running while the process ends may still use it.
    static auto* archives = new UnfinishedArchives;
    return *archives;
}

}  // namespace vt::transfer

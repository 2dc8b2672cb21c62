#include "transfer/unfinished_archives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transfer/durable.h"
#include "transfer/engine.h"
#include "transfer/paths.h"

namespace vt::transfer {

namespace {

// "zip-" followed by decimal digits only: the work folders this program makes.
bool is_work_folder_name(const char* name) {
    const std::size_t prefix = std::strlen(kArchiveFolderPrefix);
    if (std::strncmp(name, kArchiveFolderPrefix, prefix) != 0 || name[prefix] == '\0') {
        return false;
    }
    return std::all_of(name + prefix, name + std::strlen(name),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> work_folders_in(int capture) {
    std::vector<std::string> names;
    int listing = ::dup(capture);
    if (listing < 0) {
        return names;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (is_work_folder_name(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// Removes the temporary archive of one work folder, then the folder when that left it empty.
void sweep_work_folder(int capture, const std::string& name) {
    int folder = ::openat(capture, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return;  // gone, or not a folder of ours (a link is never followed)
    }
    struct stat info {};
    bool removed = ::fstatat(folder, kTemporaryArchiveName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(info.st_mode) && ::unlinkat(folder, kTemporaryArchiveName, 0) == 0;
    ::close(folder);
    if (removed) {
        (void)::unlinkat(capture, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

Status UnfinishedArchives::add(const std::string& temporary) {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
        return fail(ErrorKind::other, kArchiveStoppedText);
    }
    temporaries_.insert(temporary);
    return {};
}

Status UnfinishedArchives::finish(Env& env, const std::string& temporary,
                                  const std::string& final_path) {
    // Held across the rename, so that the exit either removes the file or sees it renamed.
    std::lock_guard lock(mutex_);
    if (temporaries_.erase(temporary) == 0) {
        return fail(ErrorKind::other, kArchiveStoppedText);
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
    stopping_.store(true);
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

void remove_abandoned_archives(const std::string& capture_folder) {
    int capture = ::open(capture_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (capture < 0) {
        return;
    }
    for (const std::string& name : work_folders_in(capture)) {
        sweep_work_folder(capture, name);
    }
    ::close(capture);
}

}  // namespace vt::transfer

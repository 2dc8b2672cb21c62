/*
 * Replaces a file whole or not at all by writing a uniquely named temporary beside it and renaming
 * that over the target, and recognises such temporary names so that leftovers can be tied to the
 * process that wrote them. write_file_atomically runs the steps in a fixed order: create, write
 * all bytes through write_whole, sync, close, optional hook, rename, flush folder. Once the
 * temporary exists, any failure removes it. The name built here, ".<name>.tmp-<pid>-<n>", is
 * exactly what atomic_write_temporary_owner parses.
 */
#include "platform/common/atomic_file.h"

#include <fcntl.h>

#include <fmt/format.h>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>

namespace vt {
namespace {

// Loops because one write may take fewer bytes than offered; an interrupted write retries the same
// remaining span.
Status write_whole(FileSystem& files, int fd, std::string_view bytes) {
    auto left = std::as_bytes(std::span(bytes.data(), bytes.size()));
    while (!left.empty()) {
        auto written = files.write(fd, left);
        if (!written) {
            if (written.error().kind == ErrorKind::interrupted) {
                continue;
            }
            return fail(written.error());
        }
        // A write that takes zero bytes would make the loop spin forever, so it is reported as a
        // failure instead.
        if (*written == 0) {
            return fail(ErrorKind::other, "failed to write whole buffer");
        }
        left = left.subspan(*written);
    }
    return {};
}

// The rename is durable once the folder is flushed; a folder that cannot be flushed still
// holds the new file.
void flush_folder(FileSystem& files, const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which means the current folder, so "." is opened.
    // A failed open or sync is ignored here because the data is already in place.
    auto fd = files.open(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);
    if (fd) {
        (void)files.sync(*fd);
        (void)files.close(*fd);
    }
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             FileSystem& files, const std::function<Status()>& before_replace) {
    // Shared by every call in the process, so two writes of the same file in one process get
    // different names; the process number keeps different processes apart. Example: the third
    // write of "a.txt" by process 42 uses ".a.txt.tmp-42-2".
    static std::atomic<uint64_t> counter{0};
    const std::filesystem::path temporary =
        path.parent_path() /
        fmt::format(".{}.tmp-{}-{}", path.filename().string(), files.process_id(), counter++);
    // O_EXCL makes the open fail when a file of that name already exists, so an existing file is
    // never reused. O_NOFOLLOW refuses a link at that name.
    auto fd =
        files.open(temporary.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) {
        return fail(fd.error());
    }
    // Only called once the descriptor is closed; it removes the temporary and ignores any failure
    // to do so.
    auto abandon = [&](Error error) {
        (void)files.remove_file(temporary.string());
        return fail(std::move(error));
    };
    auto written = write_whole(files, *fd, bytes);
    if (written) {
        // The data is synced before the rename, so the target's name never points at bytes still
        // in memory.
        written = files.sync(*fd);
    }
    if (!written) {
        (void)files.close(*fd);
        return abandon(written.error());
    }
    if (auto closed = files.close(*fd); !closed) {
        return abandon(closed.error());
    }
    if (before_replace) {
        if (auto ready = before_replace(); !ready) {
            return abandon(ready.error());
        }
    }
    // Only from here on can the target show the new contents; every earlier failure left it
    // untouched.
    if (auto renamed = files.rename_replacing(temporary.string(), path.string()); !renamed) {
        return abandon(renamed.error());
    }
    flush_folder(files, path.parent_path());
    return {};
}

// Example: entry ".a.txt.tmp-42-7" with file_name "a.txt": removing the prefix leaves "42-7", the
// dash is at 2, the pid is 42 and the counter is "7", so the answer is 42.
std::optional<pid_t> atomic_write_temporary_owner(std::string_view entry,
                                                  std::string_view file_name) {
    const std::string prefix = "." + std::string(file_name) + ".tmp-";
    if (!entry.starts_with(prefix)) {
        return std::nullopt;
    }
    entry.remove_prefix(prefix.size());
    const auto dash = entry.find('-');
    // Refuses a missing dash, an empty process number ("-7") and an empty counter ("42-").
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == entry.size()) {
        return std::nullopt;
    }
    pid_t pid = 0;
    // The number must fill all the text before the dash, so "42x-7" is refused, as are zero and
    // negative numbers.
    const auto [end, error] = std::from_chars(entry.data(), entry.data() + dash, pid);
    if (error != std::errc{} || end != entry.data() + dash || pid <= 0) {
        return std::nullopt;
    }
    const std::string_view counter = entry.substr(dash + 1);
    // A second dash ("42-7-8") or any non-digit in the counter part refuses the name.
    if (counter.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace vt

#include "transfer/copy_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "transfer/copy.h"
#include "transfer/durable.h"
#include "transfer/fingerprint.h"
#include "transfer/paths.h"
#include "transfer/tree_removal.h"

namespace vt::transfer {
namespace {

constexpr std::string_view kRecordMagic = "vantorelk copy record 1";
// A record is written under this prefix and renamed once it is whole and on the device.
constexpr const char* kPendingPrefix = ".pending-";
constexpr int kRecordNameAttempts = 1000;

std::atomic<uint32_t> record_sequence{0};

Status write_whole(Env& env, int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        auto put = env.write(fd, std::as_bytes(std::span(bytes).subspan(written)));
        if (!put) {
            if (put.error().kind == ErrorKind::interrupted) {
                continue;
            }
            return fail(put.error());
        }
        written += *put;
    }
    while (true) {
        auto synced = env.sync(fd);
        if (synced || synced.error().kind != ErrorKind::interrupted) {
            return synced;
        }
    }
}

// Writes the record under a pending name, makes it durable, then gives it its own name.
Result<std::string> write_record(Env& env, const std::string& journal_folder,
                                 const CopyRecord& record) {
    const std::string bytes = copy_record_bytes(record);
    // Where the journal's file system cannot rename without replacing, the record is
    // written under its own name; recovery reports a cut one and leaves it.
    bool in_place = false;
    for (int attempt = 0; attempt < kRecordNameAttempts; ++attempt) {
        std::string name = kCopyRecordPrefix + std::to_string(env.process_id()) + "-" +
                           std::to_string(env.wall_clock_ms()) + "-" +
                           std::to_string(record_sequence.fetch_add(1));
        std::string pending = join_path(journal_folder, kPendingPrefix + name);
        std::string path = join_path(journal_folder, name);
        const std::string& written_as = in_place ? path : pending;
        auto fd = env.open(written_as, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!fd) {
            if (fd.error().kind == ErrorKind::already_exists) {
                continue;
            }
            return fail(fd.error());
        }
        ScopedFd file(env, *fd);
        auto written = write_whole(env, file.get(), bytes);
        file.close();
        if (written && !in_place) {
            RenameOutcome named = rename_no_clobber(env, pending, path);
            if (named.unsupported()) {
                (void)env.remove_file(pending);
                in_place = true;
                continue;
            }
            if (!named.renamed()) {
                written = fail(named.error);
            }
        }
        if (!written) {
            (void)env.remove_file(written_as);
            if (written.error().kind == ErrorKind::already_exists) {
                continue;
            }
            return fail(written.error());
        }
        if (auto flushed = flush_folder(env, journal_folder); !flushed) {
            (void)env.remove_file(path);
            return fail(flushed.error());
        }
        return path;
    }
    return fail(ErrorKind::already_exists, "could not allocate a unique copy journal");
}

Result<std::string> read_record_file(Env& env, const std::string& path) {
    auto fd = env.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (!fd) {
        return fail(fd.error());
    }
    ScopedFd file(env, *fd);
    auto status = env.status_of(file.get());
    if (!status) {
        return fail(status.error());
    }
    if (!status->is_regular() || status->size > kCopyRecordSizeLimit) {
        return fail(ErrorKind::invalid_input, "not a copy journal");
    }
    std::string bytes;
    std::byte buffer[4096];
    while (bytes.size() <= kCopyRecordSizeLimit) {
        auto got = env.read(file.get(), buffer);
        if (!got) {
            if (got.error().kind == ErrorKind::interrupted) {
                continue;
            }
            return fail(got.error());
        }
        if (*got == 0) {
            return bytes;
        }
        bytes.append(reinterpret_cast<const char*>(buffer), *got);
    }
    return fail(ErrorKind::invalid_input, "not a copy journal");
}

// Removes the staging folder a record names; true when nothing of it is left.
bool remove_recorded_staging(Env& env, const CopyRecord& record) {
    const std::string staging = join_path(record.destination, record.staging_name);
    auto destination_fd = env.open(record.destination, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!destination_fd) {
        if (destination_fd.error().os_code == ENOENT || destination_fd.error().os_code == ENOTDIR) {
            return true;
        }
        env.report("Vantorelk could not open the destination of an interrupted copy " +
                   utf8_lossy(record.destination) + ": " + destination_fd.error().text);
        return false;
    }
    ScopedFd destination(env, *destination_fd);
    auto status = env.status_at(destination.get(), record.staging_name);
    if (!status) {
        if (status.error().kind == ErrorKind::not_found) {
            return true;
        }
        env.report("Vantorelk could not inspect staging directory " + utf8_lossy(staging) + ": " +
                   status.error().text);
        return false;
    }
    if (!status->is_folder()) {
        env.report("Vantorelk left " + utf8_lossy(staging) +
                   " in place because it is not a staging directory");
        return true;
    }
    if (auto removed = remove_tree_at(env, destination.get(), record.staging_name); !removed) {
        env.report("Vantorelk could not remove the staging directory of an interrupted copy " +
                   utf8_lossy(staging) + ": " + removed.error().text);
        return false;
    }
    return true;
}

}  // namespace

std::string copy_record_bytes(const CopyRecord& record) {
    std::string bytes(kRecordMagic);
    bytes += '\0';
    bytes += record.destination;
    bytes += '\0';
    bytes += record.staging_name;
    bytes += '\0';
    return bytes;
}

std::optional<CopyRecord> parse_copy_record(const std::string& bytes) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            return std::nullopt;  // cut short
        }
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() != 3 || fields[0] != kRecordMagic) {
        return std::nullopt;
    }
    CopyRecord record{fields[1], fields[2]};
    const std::string& name = record.staging_name;
    bool staging_name = name.starts_with(kStagingPrefix) && name.size() > strlen(kStagingPrefix) &&
                        name.find('/') == std::string::npos;
    if (!record.destination.starts_with('/') || !staging_name) {
        return std::nullopt;
    }
    return record;
}

JournaledStaging::RecordFile::~RecordFile() {
    if (env != nullptr && !path.empty()) {
        (void)env->remove_file(path);
    }
}

Result<JournaledStaging> JournaledStaging::create(Env& env, std::string& journal_folder,
                                                  const std::string& parent) {
    JournaledStaging staging;
    staging.record_.env = &env;
    std::function<Status(const std::string&)> record_first;
    if (!journal_folder.empty()) {
        record_first = [&](const std::string& path) -> Status {
            auto name = file_name_of(path);
            if (!name) {
                return fail(ErrorKind::invalid_input, "staging folder has no name");
            }
            // A name drawn again replaces the record of the one that was taken.
            if (!staging.record_.path.empty()) {
                (void)env.remove_file(std::exchange(staging.record_.path, {}));
            }
            if (journal_folder.empty()) {
                return {};
            }
            auto written = write_record(env, journal_folder, CopyRecord{parent, *name});
            if (!written) {
                // The record only serves the clean-up after a kill: the copy goes on.
                env.report(
                    "Vantorelk copies without a recovery record because the copy journal "
                    "in " +
                    utf8_lossy(journal_folder) + " could not be written: " + written.error().text);
                journal_folder.clear();
                return {};
            }
            staging.record_.path = std::move(*written);
            return {};
        };
    }
    auto folder = UniqueFolder::create(env, parent, kStagingPrefix, record_first);
    if (!folder) {
        return fail(std::move(folder.error()));
    }
    staging.folder_.emplace(std::move(*folder));
    return staging;
}

Status recover_interrupted_copies(Env& env, const std::string& journal_folder) {
    auto names = sorted_journal_names(env, journal_folder);
    if (!names) {
        return fail(names.error());
    }
    for (const std::string& name : *names) {
        const std::string path = join_path(journal_folder, name);
        if (name.starts_with(kPendingPrefix)) {
            // Killed while it was written: its staging folder was never made.
            (void)env.remove_file(path);
            continue;
        }
        if (!name.starts_with(kCopyRecordPrefix)) {
            continue;
        }
        auto bytes = read_record_file(env, path);
        auto record = bytes ? parse_copy_record(*bytes) : std::nullopt;
        if (!record) {
            env.report("Vantorelk could not read copy journal " + utf8_lossy(path) + ": " +
                       (bytes ? std::string("not a copy journal") : bytes.error().text));
            continue;
        }
        if (remove_recorded_staging(env, *record)) {
            if (auto removed = env.remove_file(path);
                !removed && removed.error().kind != ErrorKind::not_found) {
                env.report("Vantorelk could not remove copy journal " + utf8_lossy(path) + ": " +
                           removed.error().text);
            }
        }
    }
    return {};
}

}  // namespace vt::transfer

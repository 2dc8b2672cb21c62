#include "platform/common/install_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/common/os_error.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_UNLINK;

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archive_text(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
}

// A relative path that stays inside its root once "." parts are dropped and ".." parts
// are applied to the folder it names; an empty result names the root itself.
std::optional<fs::path> inside_root(const fs::path& path) {
    if (path.empty() || path.is_absolute()) {
        return std::nullopt;
    }
    fs::path result;
    for (const fs::path& part : path) {
        if (part == "." || part.empty()) {
            continue;
        }
        if (part == "..") {
            if (result.empty()) {
                return std::nullopt;
            }
            result = result.parent_path();
            continue;
        }
        result /= part;
    }
    return result;
}

bool has_dot_dot(const fs::path& path) {
    for (const fs::path& part : path) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

// The symbolic links extracted so far, by their path below the root. The root starts
// empty, so these are all the links a later path can pass through: following them as the
// system would tells where a link really leads, which its own text alone does not
// ("sub/up -> .." stays inside, "sub/up/x -> .." then climbs out through it).
class ExtractedLinks {
  public:
    static constexpr int kMaxFollowed = 40;

    // Whether `path` (normalised, below the root) passes through an extracted link.
    bool passes_through_link(const fs::path& path) const {
        fs::path prefix;
        for (const fs::path& part : path.parent_path()) {
            prefix /= part;
            if (links_.contains(prefix.generic_string())) {
                return true;
            }
        }
        return false;
    }
    std::optional<fs::path> link_at(const fs::path& path) const {
        auto found = links_.find(path.generic_string());
        return found == links_.end() ? std::nullopt : std::optional<fs::path>(found->second);
    }
    // An entry now stands at `path` in place of a link there. (A folder with contents is
    // never replaced: the extraction fails on it.)
    void placed(const fs::path& path) { links_.erase(path.generic_string()); }
    void add(const fs::path& path, const fs::path& target) {
        links_[path.generic_string()] = target;
    }

    // The first link that, followed through every other one, leads outside the root.
    std::optional<std::string> first_leading_outside() const {
        for (const auto& [path, target] : links_) {
            if (!resolve(fs::path(path).parent_path(), target)) {
                return path;
            }
        }
        return std::nullopt;
    }

  private:
    // Where `target`, read from the folder `from`, ends up; none when it leaves the root
    // or follows too many links.
    std::optional<fs::path> resolve(const fs::path& from, const fs::path& target) const {
        if (target.is_absolute()) {
            return std::nullopt;
        }
        std::vector<std::string> reached;
        for (const fs::path& part : from) {
            reached.push_back(part.string());
        }
        std::deque<std::string> pending;
        for (const fs::path& part : target) {
            pending.push_back(part.string());
        }
        int followed = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (reached.empty()) {
                    return std::nullopt;
                }
                reached.pop_back();
                continue;
            }
            reached.push_back(part);
            auto found = links_.find(joined(reached));
            if (found == links_.end()) {
                continue;
            }
            if (++followed > kMaxFollowed || found->second.is_absolute()) {
                return std::nullopt;
            }
            reached.pop_back();
            std::vector<std::string> parts;
            for (const fs::path& link_part : found->second) {
                parts.push_back(link_part.string());
            }
            pending.insert(pending.begin(), parts.begin(), parts.end());
        }
        return fs::path(joined(reached));
    }
    static std::string joined(const std::vector<std::string>& parts) {
        std::string path;
        for (const std::string& part : parts) {
            path += path.empty() ? part : "/" + part;
        }
        return path;
    }

    std::map<std::string, fs::path> links_;
};

// Checks one entry's names and re-roots them at `destination`.
Status place_entry(archive_entry* entry, const fs::path& destination, ExtractedLinks& links) {
    const char* raw_name = archive_entry_pathname(entry);
    fs::path name = raw_name ? fs::path(raw_name) : fs::path();
    if (name.is_absolute() || has_dot_dot(name) || !inside_root(name)) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the update archive holds an unsafe path: {}", name.string()));
    }
    fs::path relative = *inside_root(name);
    // Every entry is written where its name says, never through a link the archive made.
    if (links.passes_through_link(relative)) {
        return fail(
            ErrorKind::invalid_input,
            fmt::format("the update archive holds an entry inside a link: {}", name.string()));
    }
    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    std::optional<fs::path> new_link;
    if (hardlink) {
        fs::path target(hardlink);
        if (target.is_absolute() || has_dot_dot(target) || !inside_root(target) ||
            inside_root(target)->empty() || links.passes_through_link(*inside_root(target))) {
            return fail(
                ErrorKind::invalid_input,
                fmt::format("the update archive holds a link leading outside: {}", name.string()));
        }
        // A hard link to a symbolic link is one more symbolic link, read from its own folder.
        new_link = links.link_at(*inside_root(target));
        archive_entry_set_hardlink(entry, (destination / *inside_root(target)).c_str());
    } else if (type == AE_IFLNK) {
        const char* link = archive_entry_symlink(entry);
        fs::path target = link ? fs::path(link) : fs::path();
        // Resolved from the link's own folder, the target must stay inside the root.
        if (target.empty() || target.is_absolute() ||
            !inside_root(relative.parent_path() / target)) {
            return fail(
                ErrorKind::invalid_input,
                fmt::format("the update archive holds a link leading outside: {}", name.string()));
        }
        new_link = target;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(
            ErrorKind::invalid_input,
            fmt::format("the update archive holds an entry of an unknown kind: {}", name.string()));
    }
    links.placed(relative);
    if (new_link) {
        links.add(relative, *new_link);
        if (links.first_leading_outside()) {
            return fail(
                ErrorKind::invalid_input,
                fmt::format("the update archive holds a link leading outside: {}", name.string()));
        }
    }
    archive_entry_set_pathname(entry, (destination / relative).c_str());
    return {};
}

// The writer's failure; a full disk is said as such, since that is what the user can mend.
Error extraction_failure(archive* writer) {
    const int error = archive_errno(writer);
    if (error == ENOSPC || error == EDQUOT) {
        return Error{ErrorKind::other, "could not extract the update: the disk is full (" +
                                           os_error_text(error) + ")"};
    }
    return Error{ErrorKind::other, "could not extract the update: " + archive_text(writer)};
}

// Whether this user may add and remove entries in `folder`.
bool may_change(const fs::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string read_first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

Status check_install_folder(const fs::path& folder, const std::string& identifier) {
    std::error_code error;
    fs::path marker = folder / kInstallMarkerName;
    if (!fs::is_regular_file(fs::symlink_status(marker, error))) {
        return fail(ErrorKind::not_found, fmt::format("{} has no installation marker \"{}\"",
                                                      folder.string(), kInstallMarkerName));
    }
    if (read_first_line(marker) != identifier) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the installation marker in {} names another application",
                                folder.string()));
    }
    fs::path program = folder / kInstalledProgram;
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0) {
        return fail(ErrorKind::not_found, fmt::format("{} holds no executable \"{}\"",
                                                      folder.string(), kInstalledProgram));
    }
    return {};
}

Result<fs::path> find_install_folder(const fs::path& executable, const std::string& identifier) {
    fs::path folder = executable.parent_path().parent_path();
    // A folder that other programs share is never replaced whole, marker or not.
    for (const char* shared : {"/", "/usr", "/usr/local", "/opt"}) {
        if (folder == shared) {
            return fail(
                ErrorKind::unsupported,
                fmt::format(
                    "Vantorelk is installed in the shared folder {}, which an update cannot "
                    "replace; install the new version by hand",
                    folder.string()));
        }
    }
    if (executable.parent_path().filename() != "bin" || folder.empty()) {
        return fail(
            ErrorKind::unsupported,
            fmt::format(
                "Vantorelk is not running from an installation folder ({} is not in a \"bin\" "
                "folder); install the new version by hand",
                executable.string()));
    }
    if (auto checked = check_install_folder(folder, identifier); !checked) {
        return fail(
            ErrorKind::unsupported,
            fmt::format(
                "Vantorelk is not running from an installation folder ({}); install the new "
                "version by hand",
                checked.error().text));
    }
    return folder;
}

Status check_install_folder_replaceable(const fs::path& folder) {
    auto refused = [&](const fs::path& blocking) {
        return fail(
            ErrorKind::permission_denied,
            fmt::format(
                "{} cannot be replaced by an update: this user may not change {}; install the "
                "new version by hand",
                folder.string(), blocking.string()));
    };
    // The swap writes in the parent; removing the old copy afterwards empties every
    // folder in it.
    const fs::path parent = folder.parent_path();
    if (!may_change(parent)) {
        return refused(parent);
    }
    struct stat parent_info {};
    struct stat folder_info {};
    if (::stat(parent.c_str(), &parent_info) == 0 && ::lstat(folder.c_str(), &folder_info) == 0 &&
        (parent_info.st_mode & S_ISVTX) != 0 && parent_info.st_uid != ::geteuid() &&
        folder_info.st_uid != ::geteuid()) {
        return refused(folder);  // a sticky parent lets only owners move entries
    }
    if (!may_change(folder)) {
        return refused(folder);
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error) && !may_change(it->path())) {
            return refused(it->path());
        }
    }
    if (error) {
        return fail(
            with_context(os_error(error.value()),
                         fmt::format("{} cannot be replaced by an update", folder.string())));
    }
    return {};
}

Status extract_archive_into(std::string_view bytes, const fs::path& destination) {
    ReadArchive reader(archive_read_new(), archive_read_free);
    WriteArchive writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) {
        return fail(ErrorKind::other, "could not start reading the update archive");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), kExtractFlags);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(ErrorKind::invalid_input,
                    "the update is not a tar.gz archive: " + archive_text(reader.get()));
    }
    archive_entry* entry = nullptr;
    ExtractedLinks links;
    while (true) {
        int read = archive_read_next_header(reader.get(), &entry);
        if (read == ARCHIVE_EOF) {
            break;
        }
        if (read != ARCHIVE_OK) {
            return fail(ErrorKind::invalid_input,
                        "the update archive is damaged: " + archive_text(reader.get()));
        }
        if (auto placed = place_entry(entry, destination, links); !placed) {
            return placed;
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail(extraction_failure(writer.get()));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int status = ARCHIVE_OK;
            while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
                   ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail(extraction_failure(writer.get()));
                }
            }
            if (status != ARCHIVE_EOF) {
                return fail(ErrorKind::invalid_input,
                            "the update archive is damaged: " + archive_text(reader.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail(extraction_failure(writer.get()));
        }
    }
    if (auto outside = links.first_leading_outside()) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the update archive holds a link leading outside: {}", *outside));
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail(extraction_failure(writer.get()));
    }
    return {};
}

fs::path previous_install_folder(const fs::path& folder) {
    return folder.parent_path() / fmt::format(".{}.previous", folder.filename().string());
}

Status remove_previous_install_folder(const fs::path& folder) {
    const fs::path previous = previous_install_folder(folder);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(previous, error))) {
        return {};
    }
    fs::remove_all(previous, error);
    if (error) {
        return fail(with_context(os_error(error.value()),
                                 "could not remove the previous version at " + previous.string()));
    }
    return {};
}

Status replace_install_folder(const fs::path& folder, std::string_view archive,
                              const std::string& identifier) {
    std::error_code ignored;
    // A canonical parent: the extraction refuses to write through any link on its way.
    fs::path parent = fs::weakly_canonical(folder.parent_path(), ignored);
    if (parent.empty()) {
        parent = folder.parent_path();
    }
    fs::path staging =
        parent / fmt::format(".{}.update-{}", folder.filename().string(), ::getpid());
    fs::remove_all(staging, ignored);  // left over by an update that was cut short
    if (::mkdir(staging.c_str(), 0755) != 0) {
        return fail(with_context(os_error(errno),
                                 "could not create the staging folder " + staging.string()));
    }
    auto installed = [&]() -> Status {
        if (auto extracted = extract_archive_into(archive, staging); !extracted) {
            return extracted;
        }
        if (auto checked = check_install_folder(staging, identifier); !checked) {
            return fail(with_context(checked.error(), "the update is not a complete installation"));
        }
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) !=
            0) {
            return fail(with_context(os_error(errno),
                                     "could not swap in the new version at " + folder.string()));
        }
        return {};
    }();
    if (installed) {
        // The staging folder now holds the old version: kept, under the name the next
        // start looks for, until the new version has started.
        if (auto removed = remove_previous_install_folder(folder); !removed) {
            std::fprintf(stderr, "Vantorelk: %s\n", removed.error().text.c_str());
        }
        if (::rename(staging.c_str(), previous_install_folder(folder).c_str()) == 0) {
            return installed;
        }
    }
    // What stays is said: after a swap the installation does not fail for it.
    std::error_code removal;
    fs::remove_all(staging, removal);
    if (removal) {
        std::fprintf(stderr, "Vantorelk: could not remove %s: %s\n", staging.c_str(),
                     os_error_text(removal.value()).c_str());
    }
    return installed;
}

}  // namespace vt

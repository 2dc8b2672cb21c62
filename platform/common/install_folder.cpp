#include "platform/common/install_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>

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

// Checks one entry's names and re-roots them at `destination`.
Status place_entry(archive_entry* entry, const fs::path& destination) {
    const char* raw_name = archive_entry_pathname(entry);
    fs::path name = raw_name ? fs::path(raw_name) : fs::path();
    if (name.is_absolute() || has_dot_dot(name) || !inside_root(name)) {
        return fail(fmt::format("the update archive holds an unsafe path: {}", name.string()));
    }
    fs::path relative = *inside_root(name);
    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
        fs::path target(hardlink);
        if (target.is_absolute() || has_dot_dot(target) || !inside_root(target) ||
            inside_root(target)->empty()) {
            return fail(
                fmt::format("the update archive holds a link leading outside: {}", name.string()));
        }
        archive_entry_set_hardlink(entry, (destination / *inside_root(target)).c_str());
    } else if (type == AE_IFLNK) {
        const char* link = archive_entry_symlink(entry);
        fs::path target = link ? fs::path(link) : fs::path();
        // Resolved from the link's own folder, the target must stay inside the root.
        if (target.empty() || target.is_absolute() ||
            !inside_root(relative.parent_path() / target)) {
            return fail(
                fmt::format("the update archive holds a link leading outside: {}", name.string()));
        }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(
            fmt::format("the update archive holds an entry of an unknown kind: {}", name.string()));
    }
    archive_entry_set_pathname(entry, (destination / relative).c_str());
    return {};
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
        return fail(fmt::format("{} has no installation marker \"{}\"", folder.string(),
                                kInstallMarkerName));
    }
    if (read_first_line(marker) != identifier) {
        return fail(fmt::format("the installation marker in {} names another application",
                                folder.string()));
    }
    fs::path program = folder / kInstalledProgram;
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0) {
        return fail(
            fmt::format("{} holds no executable \"{}\"", folder.string(), kInstalledProgram));
    }
    return {};
}

Result<fs::path> find_install_folder(const fs::path& executable, const std::string& identifier) {
    fs::path folder = executable.parent_path().parent_path();
    // A folder that other programs share is never replaced whole, marker or not.
    for (const char* shared : {"/", "/usr", "/usr/local", "/opt"}) {
        if (folder == shared) {
            return fail(fmt::format(
                "Vantorelk is installed in the shared folder {}, which an update cannot "
                "replace; install the new version by hand",
                folder.string()));
        }
    }
    if (executable.parent_path().filename() != "bin" || folder.empty()) {
        return fail(fmt::format(
            "Vantorelk is not running from an installation folder ({} is not in a \"bin\" "
            "folder); install the new version by hand",
            executable.string()));
    }
    if (auto checked = check_install_folder(folder, identifier); !checked) {
        return fail(fmt::format(
            "Vantorelk is not running from an installation folder ({}); install the new "
            "version by hand",
            checked.error().text));
    }
    return folder;
}

Status extract_archive_into(std::string_view bytes, const fs::path& destination) {
    ReadArchive reader(archive_read_new(), archive_read_free);
    WriteArchive writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) {
        return fail("could not start reading the update archive");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), kExtractFlags);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail("the update is not a tar.gz archive: " + archive_text(reader.get()));
    }
    archive_entry* entry = nullptr;
    while (true) {
        int read = archive_read_next_header(reader.get(), &entry);
        if (read == ARCHIVE_EOF) {
            break;
        }
        if (read != ARCHIVE_OK) {
            return fail("the update archive is damaged: " + archive_text(reader.get()));
        }
        if (auto placed = place_entry(entry, destination); !placed) {
            return placed;
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail("could not extract the update: " + archive_text(writer.get()));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int status = ARCHIVE_OK;
            while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
                   ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail("could not extract the update: " + archive_text(writer.get()));
                }
            }
            if (status != ARCHIVE_EOF) {
                return fail("the update archive is damaged: " + archive_text(reader.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail("could not extract the update: " + archive_text(writer.get()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail("could not extract the update: " + archive_text(writer.get()));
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
        return fail(fmt::format("could not create the staging folder {}: {}", staging.string(),
                                os_error_text(errno)));
    }
    auto installed = [&]() -> Status {
        if (auto extracted = extract_archive_into(archive, staging); !extracted) {
            return extracted;
        }
        if (auto checked = check_install_folder(staging, identifier); !checked) {
            return fail("the update is not a complete installation: " + checked.error().text);
        }
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) !=
            0) {
            return fail(fmt::format("could not swap in the new version at {}: {}", folder.string(),
                                    os_error_text(errno)));
        }
        return {};
    }();
    // After a swap the staging folder holds the old version; either way it goes.
    fs::remove_all(staging, ignored);
    return installed;
}

}  // namespace vt

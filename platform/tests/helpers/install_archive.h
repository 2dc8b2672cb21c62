/*
 * Builds update fixtures for the tests. make_tar_gz turns ArchiveEntry values into gzip-compressed
 * tar bytes in memory through libarchive. installation_entries lists a complete installation for
 * an identifier and version. write_installation lays the same files out directly on disk. snapshot
 * records every entry of a folder as a path-to-description map, so comparing two snapshots shows
 * whether an operation left the folder untouched.
 */
#pragma once

// Update archives and installation folders made when a test runs.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/common/install_folder.h"

namespace vt::testing {

// The kind of entry is chosen in this order: directory, then a non-empty link, then a non-empty
// hardlink, then a regular file, so only the first one set counts. mode is used only for regular
// files and hard links.
struct ArchiveEntry {
    std::string path;
    std::string content;   // a file's bytes
    std::string link;      // a symbolic link's target
    std::string hardlink;  // a hard link's target
    bool directory = false;
    mode_t mode = 0644;
};

// A tar.gz of the entries, in memory.
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    std::string bytes;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // &bytes is passed as the user data, and the write callback casts it back to append each
    // compressed block. Returning size tells libarchive the whole block was taken. The open and
    // close callbacks are null.
    archive_write_open(
        writer, &bytes, nullptr,
        [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const ArchiveEntry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        if (item.directory) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (!item.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.link.c_str());
            archive_entry_set_perm(entry, 0777);
        } else if (!item.hardlink.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.hardlink.c_str());
            archive_entry_set_perm(entry, item.mode);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, item.mode);
            // The size must be in the header before the data is written. Empty content gives a
            // zero-size file, and no data call follows.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        }
        archive_write_header(writer, entry);
        if (!item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the last compressed block and the gzip trailer through the callback, so
    // bytes is complete only after this.
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

// The entries of a complete installation of `identifier` whose program prints `version`.
inline std::vector<ArchiveEntry> installation_entries(const std::string& identifier,
                                                      const std::string& version) {
    // Fields left out keep their defaults. So the program gets 0755, the marker file holds the
    // identifier followed by a newline, and the other files get 0644.
    return {
        {.path = "bin", .directory = true},
        {.path = "bin/vantorelk", .content = "#!/bin/sh\necho " + version + "\n", .mode = 0755},
        {.path = kInstallMarkerName, .content = identifier + "\n"},
        {.path = "share", .directory = true},
        {.path = "share/version.txt", .content = version + "\n"},
    };
}

// Writes an installation folder as a package would leave it.
inline void write_installation(const std::filesystem::path& folder, const std::string& identifier,
                               const std::string& version) {
    // Unlike installation_entries, the program's mode here is owner_all | group_read | group_exec,
    // which is 0750. The other files and folders take the process's default permissions.
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "share");
    std::ofstream(folder / "bin/vantorelk") << "#!/bin/sh\necho " << version << "\n";
    std::filesystem::permissions(folder / "bin/vantorelk", std::filesystem::perms::owner_all |
                                                               std::filesystem::perms::group_read |
                                                               std::filesystem::perms::group_exec);
    std::ofstream(folder / kInstallMarkerName) << identifier << "\n";
    std::ofstream(folder / "share/version.txt") << version << "\n";
}

// Every entry below `folder` with its kind, permissions and content: equal snapshots mean
// the folder is byte for byte as it was.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    // Errors go into error instead of throwing, so a folder that does not exist gives an empty
    // map.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const auto& path = it->path();
        // lstat describes a symbolic link itself rather than its target, so a link is recorded by
        // its target text and is never followed.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        // A description is st_mode in decimal, a colon, then the link target, or the file's bytes,
        // or nothing for a directory. For example, a 0644 file holding "0.4.0\n" gives
        // "33188:0.4.0\n".
        std::string description = std::to_string(info.st_mode) + ":";
        if (S_ISLNK(info.st_mode)) {
            description += std::filesystem::read_symlink(path).string();
        } else if (S_ISREG(info.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            description +=
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        // Keys are relative to folder, such as "share/version.txt", so a folder and a moved copy
        // of it give equal maps.
        entries[path.lexically_relative(folder).string()] = description;
    }
    return entries;
}

}  // namespace vt::testing

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vt {

// A self-contained installation: the program at "bin/vantorelk" and, at the top, a marker
// file whose first line is the application identifier. Updates replace the folder whole.
inline constexpr const char* kInstallMarkerName = "vantorelk-install-id";
inline constexpr const char* kInstalledProgram = "bin/vantorelk";

// The installation folder the program runs from (the folder above its "bin"), or why it
// is not running from one.
Result<std::filesystem::path> find_install_folder(const std::filesystem::path& executable,
                                                  const std::string& identifier);

// Whether `folder` holds a complete installation of `identifier`.
Status check_install_folder(const std::filesystem::path& folder, const std::string& identifier);

// Whether this user can swap the installation at `folder` for a new one and remove the old
// copy afterwards: its parent and every folder inside it must be changeable.
Status check_install_folder_replaceable(const std::filesystem::path& folder);

// Extracts a tar.gz into the empty folder `destination`. Entries that are absolute, climb
// with "..", are links leading outside (followed through the links extracted before and
// after them), lie inside a link, or are neither files, folders nor links fail the whole
// extraction.
Status extract_archive_into(std::string_view archive, const std::filesystem::path& destination);

// Replaces the installation at `folder` by the one in `archive`: extracted into a staging
// folder beside it, checked, then swapped in one atomic exchange. The old installation is
// kept beside it as `previous_install_folder(folder)` until the new version has started
// (`remove_previous_install_folder`). On any failure the installation is left as it was
// and the staging folder is removed.
// Where the installation an update replaced waits: ".<name>.previous" beside `folder`.
std::filesystem::path previous_install_folder(const std::filesystem::path& folder);

// Removes the installation an update replaced, when there is one; what could not be
// removed is named in the failure.
Status remove_previous_install_folder(const std::filesystem::path& folder);

Status replace_install_folder(const std::filesystem::path& folder, std::string_view archive,
                              const std::string& identifier);

}  // namespace vt

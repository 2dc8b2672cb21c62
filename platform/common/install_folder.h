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

// Extracts a tar.gz into the empty folder `destination`. Entries that are absolute, climb
// with "..", are links leading outside, or are neither files, folders nor links fail the
// whole extraction.
Status extract_archive_into(std::string_view archive, const std::filesystem::path& destination);

// Replaces the installation at `folder` by the one in `archive`: extracted into a staging
// folder beside it, checked, then swapped in one atomic exchange. On any failure the
// installation is left as it was and the staging folder is removed.
Status replace_install_folder(const std::filesystem::path& folder, std::string_view archive,
                              const std::string& identifier);

}  // namespace vt

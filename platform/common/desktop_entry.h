#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace vt {

// The Exec value of a desktop entry that starts `program`: quoted as the format asks when
// the path holds a reserved character, then with the format's string escapes.
std::string desktop_exec_value(const std::string& program);

// Where an installation keeps what makes it known to a desktop: its launcher entry
// "share/applications/<identifier>.desktop" and its icons
// "share/icons/hicolor/<size>/apps/<identifier>.png" (".svg" in "scalable").
std::filesystem::path installed_desktop_entry(const std::filesystem::path& folder,
                                              const std::string& identifier);

// Makes the installation that `program` runs from known to this user's desktop: its icons
// are copied into <data_home>/icons/hicolor/<size>/apps, then its launcher entry, with Exec
// naming `program`, into <data_home>/applications, each file written atomically. Nothing is
// written while the entry there already starts `program` (the user's own changes to it are
// kept), nor for a program outside an installation folder (a build run from its build
// folder) or an installation without a launcher entry. Answers whether it wrote.
Result<bool> make_installation_known(const std::filesystem::path& program,
                                     const std::string& identifier,
                                     const std::filesystem::path& data_home);

}  // namespace vt

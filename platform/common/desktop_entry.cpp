/*
 * Makes an installed program known to the user's desktop. It reads the launcher entry template and
 * icons from the installation folder, copies the icons and then writes the entry, with its Exec
 * line rewritten to name the program, into the user's data folder. Every read goes through
 * read_regular_file with a size cap, and every write goes through write_file_atomically. exec_of
 * lets a later start see that the user's entry already names this program, so that nothing is
 * written again.
 */
#include "platform/common/desktop_entry.h"

#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/common/atomic_file.h"
#include "platform/common/install_folder.h"
#include "platform/common/os_error.h"
#include "platform/common/regular_file.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// 4 << 20 bytes is 4 MiB; the cap applies to every file read here, icon files included.
constexpr uint64_t kMaxDesktopFileBytes = 4 << 20;
constexpr std::string_view kMainGroup = "[Desktop Entry]";
constexpr std::string_view kExecKey = "Exec=";

Result<std::string> read_desktop_file(const fs::path& path) {
    auto bytes = read_regular_file(path, kMaxDesktopFileBytes);
    if (!bytes) {
        // Turns the reader's failure kinds into error kinds: not found and too large keep their
        // meaning, and everything else becomes other.
        const FileReadFailure::Kind why = bytes.error().kind;
        const ErrorKind kind = why == FileReadFailure::Kind::not_found   ? ErrorKind::not_found
                               : why == FileReadFailure::Kind::too_large ? ErrorKind::limit_exceeded
                                                                         : ErrorKind::other;
        return fail(kind, fmt::format("could not read {}: {}", path.string(), bytes.error().text));
    }
    return std::move(*bytes);
}

// The Exec value of the entry's main group, when it has one.
std::optional<std::string> exec_of(const std::string& entry) {
    // A group header switches the scan on or off, and lines before the first header belong to no
    // group. Only an exact "Exec=" at the start of a line counts, so "Exec = x" is not seen. The
    // first match wins.
    std::istringstream lines(entry);
    bool in_main_group = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('[')) {
            in_main_group = line == kMainGroup;
        } else if (in_main_group && line.starts_with(kExecKey)) {
            return line.substr(kExecKey.size());
        }
    }
    return std::nullopt;
}

// The entry with the Exec line of its main group naming `exec`.
std::string with_exec(const std::string& entry, const std::string& exec) {
    std::istringstream lines(entry);
    std::string result;
    bool in_main_group = false;
    // Every Exec line in the main group is replaced, and other lines are copied as they are. Each
    // line gets a "\n", so the result ends with a newline even when the input did not.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('[')) {
            in_main_group = line == kMainGroup;
        } else if (in_main_group && line.starts_with(kExecKey)) {
            line = std::string(kExecKey) + exec;
        }
        result += line + "\n";
    }
    return result;
}

// The installation's icons: each file and where it goes below the icon theme's folder.
std::vector<fs::path> installed_icons(const fs::path& theme, const std::string& identifier) {
    // Each entry of the theme folder is taken as a size folder (for example "48x48" or
    // "scalable"), and both extensions are tried in each. The error code makes a missing theme
    // folder give no icons instead of throwing. Paths are relative, for example
    // "48x48/apps/<identifier>.png", so the same path serves source and destination.
    std::vector<fs::path> icons;
    std::error_code error;
    for (const auto& size : fs::directory_iterator(theme, error)) {
        for (const char* extension : {".png", ".svg"}) {
            fs::path icon = fs::path(size.path().filename()) / "apps" / (identifier + extension);
            if (fs::is_regular_file(theme / icon, error)) {
                icons.push_back(icon);
            }
        }
    }
    return icons;
}

// Icons are read through the same capped reader, so an icon over 4 MiB fails the copy.
Status copy_atomically(const fs::path& from, const fs::path& to) {
    auto bytes = read_desktop_file(from);
    if (!bytes) {
        return fail(bytes.error());
    }
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (error) {
        return fail(
            kind_of_errno(error.value()),
            fmt::format("could not create {}: {}", to.parent_path().string(), error.message()));
    }
    if (auto written = write_file_atomically(to, *bytes, 0644); !written) {
        return fail(with_context(written.error(), fmt::format("could not write {}", to.string())));
    }
    return {};
}

}  // namespace

// Example: "/opt/my app/x" holds a space, so it becomes "\"/opt/my app/x\"". For "/a\b", the Exec
// quoting makes the backslash two, and the string escape below doubles each of them, giving four
// in the result.
std::string desktop_exec_value(const std::string& program) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = program.find_first_of(reserved) != std::string::npos;
    std::string argument;
    for (char c : program) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            argument.push_back('\\');
        }
        // A percent sign is doubled whether or not the path is quoted, so "50%" becomes "50%%" and
        // is not read as a field code.
        if (c == '%') {
            argument.push_back('%');  // field codes
        }
        argument.push_back(c);
    }
    if (quote) {
        argument = "\"" + argument + "\"";
    }
    // The general string escapes of the format apply on top of the Exec quoting.
    std::string value;
    for (char c : argument) {
        if (c == '\\') {
            value += "\\\\";
        } else {
            value.push_back(c);
        }
    }
    return value;
}

fs::path installed_desktop_entry(const fs::path& folder, const std::string& identifier) {
    return folder / "share" / "applications" / (identifier + ".desktop");
}

Result<bool> make_installation_known(const fs::path& program, const std::string& identifier,
                                     const fs::path& data_home) {
    // The program must sit at <folder>/<kInstalledProgram>, two levels below the folder, and the
    // folder must pass check_install_folder; otherwise nothing is written.
    const fs::path folder = program.parent_path().parent_path();
    if (program != folder / kInstalledProgram || !check_install_folder(folder, identifier)) {
        return false;
    }
    const fs::path template_entry = installed_desktop_entry(folder, identifier);
    std::error_code error;
    if (!fs::exists(template_entry, error)) {
        return false;
    }
    const std::string exec = desktop_exec_value(program.string());
    const fs::path entry = data_home / "applications" / (identifier + ".desktop");
    // Only the Exec value is compared, so an entry the user edited elsewhere but that still starts
    // this program is left alone. An entry that cannot be read falls through and is rewritten.
    if (fs::exists(entry, error)) {
        if (auto current = read_desktop_file(entry); current && exec_of(*current) == exec) {
            return false;
        }
    }
    auto installed = read_desktop_file(template_entry);
    if (!installed) {
        return fail(installed.error());
    }
    const fs::path theme = folder / "share" / "icons" / "hicolor";
    // Any icon that fails stops the whole step before the entry is written.
    for (const fs::path& icon : installed_icons(theme, identifier)) {
        if (auto copied = copy_atomically(theme / icon, data_home / "icons" / "hicolor" / icon);
            !copied) {
            return fail(copied.error());
        }
    }
    // The entry goes last: until it names this program, the next start writes everything
    // again.
    fs::create_directories(entry.parent_path(), error);
    if (error) {
        return fail(
            kind_of_errno(error.value()),
            fmt::format("could not create {}: {}", entry.parent_path().string(), error.message()));
    }
    if (auto written = write_file_atomically(entry, with_exec(*installed, exec), 0644); !written) {
        return fail(
            with_context(written.error(), fmt::format("could not write {}", entry.string())));
    }
    return true;
}

}  // namespace vt

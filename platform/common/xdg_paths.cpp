/*
 * Finds this user's folders from the environment at each call. XDG variables count only when they
 * hold an absolute path, and HOME falls back to the password database. XdgPaths puts its overrides
 * in front of these lookups.
 */
#include "platform/common/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vt {

namespace {

constexpr const char* kNoHomeFolder = "the home folder could not be determined";

std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// XDG base directory variables holding a relative path are to be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    auto value = non_empty_env(name);
    // A relative value such as "data" is ignored and the default applies.
    if (!value || (*value)[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

Result<std::filesystem::path> user_home() {
    if (auto home = non_empty_env("HOME")) {
        return std::filesystem::path(*home);
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggestion, and 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // On ERANGE the buffer doubles (16384, 32768, and so on) until it reaches 1 MiB; if the entry
    // is still not found, found stays null and the result is not_found.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return fail(ErrorKind::not_found, kNoHomeFolder);
    }
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> xdg_data_home() {
    if (auto data_home = absolute_env("XDG_DATA_HOME")) {
        return *data_home;
    }
    auto home = user_home();
    if (!home) {
        return fail(home.error());
    }
    return *home / ".local" / "share";
}

XdgPaths::XdgPaths(std::string identifier, std::optional<std::filesystem::path> data_dir_override,
                   std::optional<std::filesystem::path> temp_dir_override)
    : identifier_(std::move(identifier)),
      data_dir_override_(std::move(data_dir_override)),
      temp_dir_override_(std::move(temp_dir_override)) {}

Result<std::filesystem::path> XdgPaths::home_dir() {
    return user_home();
}

Result<std::filesystem::path> XdgPaths::app_data_dir() {
    if (data_dir_override_) {
        return *data_dir_override_;
    }
    auto data_home = xdg_data_home();
    if (!data_home) {
        return fail(data_home.error());
    }
    return *data_home / identifier_;
}

Result<std::filesystem::path> XdgPaths::user_temp_dir() {
    if (temp_dir_override_) {
        return *temp_dir_override_;
    }
    // TMPDIR is taken as it stands, even when relative, unlike the XDG variables.
    if (auto tmpdir = non_empty_env("TMPDIR")) {
        return std::filesystem::path(*tmpdir);
    }
    if (auto cache_home = absolute_env("XDG_CACHE_HOME")) {
        return *cache_home;
    }
    // A home folder that cannot be found is not an error here; the search falls through to "/tmp".
    if (auto home = home_dir()) {
        return *home / ".cache";
    }
    return std::filesystem::path("/tmp");
}

}  // namespace vt

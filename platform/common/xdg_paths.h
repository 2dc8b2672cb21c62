#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/services.h"

namespace vt {

// This user's data folder: $XDG_DATA_HOME, default ~/.local/share (read at each call).
Result<std::filesystem::path> xdg_data_home();

// The XDG folders of this user, read from the environment at each call:
// - application data: $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>;
// - user temporary folder: $TMPDIR, else $XDG_CACHE_HOME (default ~/.cache), else "/tmp";
// - home: $HOME, else the password database.
// The overrides replace the first two (the headless driver's --data-dir and --temp-dir).
class XdgPaths : public Paths {
  public:
    explicit XdgPaths(std::string identifier,
                      std::optional<std::filesystem::path> data_dir_override = std::nullopt,
                      std::optional<std::filesystem::path> temp_dir_override = std::nullopt);

    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> user_temp_dir() override;
    Result<std::filesystem::path> home_dir() override;

  private:
    std::string identifier_;
    std::optional<std::filesystem::path> data_dir_override_;
    std::optional<std::filesystem::path> temp_dir_override_;
};

}  // namespace vt

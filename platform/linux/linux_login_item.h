#pragma once

#include <filesystem>
#include <string>

#include "platform/services.h"

namespace vt::linux_backend {

// An XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop. At start an
// installed copy also makes its launcher entry and icons known to the user's desktop.
class LinuxLoginItem final : public LoginItem {
  public:
    LinuxLoginItem(std::string identifier, std::string product_name,
                   std::filesystem::path executable);
    Status initialise(App& app) override;
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    std::filesystem::path entry_path() const;

  private:
    std::string identifier_;
    std::string product_name_;
    std::filesystem::path executable_;
};

}  // namespace vt::linux_backend

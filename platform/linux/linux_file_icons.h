#pragma once

#include <cstdint>
#include <string>

#include "platform/services.h"

namespace vt::linux_backend {

// File-type icons from the icon theme, as PNG bytes.
class LinuxFileIcons final : public FileIcons {
  public:
    Result<std::string> render_png(const std::string& path, uint32_t size) override;
};

}  // namespace vt::linux_backend

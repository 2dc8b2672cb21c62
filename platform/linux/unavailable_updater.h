#pragma once

#include <optional>
#include <string>

#include "platform/services.h"

namespace vt::linux_backend {

// Signed updates are not part of this build.
class UnavailableUpdater final : public Updater {
  public:
    Result<std::optional<AvailableUpdate>> check() override;
    Result<std::string> download(const AvailableUpdate& update) override;
    Status install(const std::string& archive) override;
};

}  // namespace vt::linux_backend

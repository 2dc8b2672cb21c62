#pragma once

#include <string>
#include <vector>

#include "platform/services.h"

namespace vt::linux_backend {

// The desktop's default handlers through GIO; revealing through the file manager's
// D-Bus interface when a session bus exists, else by opening the parent folder.
class LinuxOpener final : public Opener {
  public:
    Status open_url(const std::string& url) override;
    Status open_path(const std::string& path) override;
    Status reveal_item_in_dir(const std::string& path) override;
    Status reveal_items(const std::vector<std::string>& paths) override;
};

}  // namespace vt::linux_backend

#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// Native drag of files out of a window's web view.
class LinuxDragOut final : public DragOut {
  public:
    explicit LinuxDragOut(LinuxDesktop& desktop) : desktop_(desktop) {}
    Status start_drag(const std::string& window_label, const std::vector<std::string>& paths,
                      const std::filesystem::path& icon_png,
                      std::function<void(DragOutcome)> done) override;

  private:
    LinuxDesktop& desktop_;
};

}  // namespace vt::linux_backend

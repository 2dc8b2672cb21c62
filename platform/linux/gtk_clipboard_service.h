#pragma once

#include <string>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// Text and images through the GTK clipboard (the CLIPBOARD selection).
class GtkClipboardService final : public Clipboard {
  public:
    explicit GtkClipboardService(LinuxDesktop& desktop) : desktop_(desktop) {}
    Result<RgbaImage> read_image() override;
    Result<std::string> read_text() override;
    Status write_text(const std::string& text) override;

  private:
    LinuxDesktop& desktop_;
};

}  // namespace vt::linux_backend

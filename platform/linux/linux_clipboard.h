#pragma once

#include <string>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// Text and images through the GTK clipboard (the CLIPBOARD selection).
class LinuxClipboard final : public Clipboard {
  public:
    explicit LinuxClipboard(LinuxDesktop& desktop) : desktop_(desktop) {}
    void request_image(ClipboardImageAnswer done) override;
    void request_text(ClipboardTextAnswer done) override;
    Status write_text(const std::string& text) override;

  private:
    LinuxDesktop& desktop_;
};

}  // namespace vt::linux_backend

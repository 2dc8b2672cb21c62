#pragma once

#include <filesystem>
#include <string>

namespace vt::linux_backend {

// Tells the user something they must act on: a line on standard error and a desktop
// notification (org.freedesktop.Notifications, sent without waiting for an answer).
void tell_user(const std::string& text);

// Whether one of GNOME's custom keyboard shortcuts (with keys) runs `program`: its command
// names the same file, by path or through PATH. False where GNOME's settings are missing.
bool gnome_custom_shortcut_runs(const std::filesystem::path& program);

}  // namespace vt::linux_backend

#pragma once

#include <string>

namespace vt::linux_backend {

// Tells the user something they must act on: a line on standard error and a desktop
// notification (org.freedesktop.Notifications, sent without waiting for an answer).
void tell_user(const std::string& text);

}  // namespace vt::linux_backend

#pragma once

#include <string>
#include <vector>

namespace vt {

// What the user must learn of although nobody asked (a damaged store set aside, an item an
// interrupted move left hidden): kept here until the application shows it. Any thread.
void keep_user_notice(std::string text);

// The notices kept so far, in order; they are given out once.
std::vector<std::string> take_user_notices();

}  // namespace vt

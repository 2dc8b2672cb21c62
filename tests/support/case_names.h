#pragma once

#include <string>
#include <string_view>

namespace vt::testing {

// A table case's name as a GoogleTest name: letters and digits kept, every run of other
// characters one '_', none at either end. Used by the name generator of each
// parameterised suite: [](const auto& info) { return sanitized(info.param.name); }
std::string sanitized(std::string_view name);

}  // namespace vt::testing

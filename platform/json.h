#pragma once

#include <nlohmann/json.hpp>

namespace vt {

// Objects keep their members in insertion (or file) order, so payloads and stored
// files come out in the order they were written.
using Json = nlohmann::ordered_json;

}  // namespace vt

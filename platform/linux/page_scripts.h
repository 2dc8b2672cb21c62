#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

namespace vt::linux_backend {

// The message handler the page posts its commands to.
inline constexpr const char* kMessageHandlerName = "vantorelk";
// The attribute that marks an element as a window-drag region.
inline constexpr const char* kDragRegionAttribute = "data-drag-region";

// Injected at document start into every page, before any page script: the window's
// label and the asset base, the window-drag regions and the opener's link handling.
std::string host_script(const std::string& label, const std::string& asset_base);

// A script that hands one event to the page's dispatcher.
std::string event_script(const std::string& event, const Json& payload,
                         const std::optional<std::string>& source);

// JSON text safe inside a script: ASCII only, invalid UTF-8 replaced.
std::string script_json(const Json& value);

}  // namespace vt::linux_backend

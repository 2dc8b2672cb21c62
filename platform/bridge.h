#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/responder.h"
#include "platform/result.h"
#include "platform/state_registry.h"

namespace vt {

class App;

// Decides which window may call which platform command ("plugin:<service>|<command>").
class PermissionCheck {
  public:
    virtual ~PermissionCheck() = default;
    // `local_origin`: the call comes from the application's own page.
    virtual bool allows(std::string_view window_label, std::string_view command,
                        bool local_origin) const = 0;
};

// Text of a refused platform command.
std::string command_not_allowed_message(std::string_view command);

// Serves the application's own page to every web view.
struct Asset {
    std::string bytes;  // decompressed
    std::string mime_type;
};
class AssetProvider {
  public:
    virtual ~AssetProvider() = default;
    // `path` is the request path, "/" or "/index.html" or "/assets/...".
    virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// Handles every page command that is not a platform service's own. A handler that knows
// the name answers through the call's responder (or moves it out to answer later) and
// returns true; false when the name is unknown, the call left untouched and unanswered.
using CommandHandler = std::function<bool(App&, CommandCall&)>;

// Named commands from the pages and named events to them. On every backend an event to
// a window that is not open reaches nobody and is no failure.
class Bridge {
  public:
    virtual ~Bridge() = default;
    virtual Status emit_all(const std::string& event, const Json& payload) = 0;
    virtual Status emit_to(const std::string& label, const std::string& event,
                           const Json& payload) = 0;
};

}  // namespace vt

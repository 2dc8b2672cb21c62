#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.h"

namespace vt {

// Which windows may call which platform commands ("plugin:<service>|<command>").
class PermissionAuthority : public PermissionCheck {
public:
    PermissionAuthority();
    bool allows(std::string_view window_label, std::string_view command,
                bool local_origin) const override;

private:
    struct Grant {
        std::vector<std::string> window_patterns;  // "shelf-*", "settings"
        std::vector<std::string> commands;         // "plugin:store|get", ...
    };
    std::vector<Grant> grants_;
};

}  // namespace vt

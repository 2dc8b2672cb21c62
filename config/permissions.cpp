#include "config/permissions.h"

namespace vt {
namespace {

bool label_matches(std::string_view pattern, std::string_view label) {
    if (!pattern.empty() && pattern.back() == '*') {
        return label.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return label == pattern;
}

}  // namespace

PermissionAuthority::PermissionAuthority() {
    grants_.push_back(Grant{{"shelf-*", "settings"}, {}});
}

bool PermissionAuthority::allows(std::string_view window_label, std::string_view command,
                                 bool local_origin) const {
    if (!local_origin) {
        return false;
    }
    for (const Grant& grant : grants_) {
        for (const std::string& pattern : grant.window_patterns) {
            if (label_matches(pattern, window_label)) {
                return true;
            }
        }
    }
    (void)command;
    return false;
}

}  // namespace vt

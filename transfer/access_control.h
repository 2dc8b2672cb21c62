#pragma once

// POSIX access-control lists of copied items. A list that says no more than the mode is not
// carried (the mode does that); an extended one is set on the copy before its mode, and where
// the destination cannot hold lists, the copy's group bits come from the list's group entry
// as the mask limits it, so no one gains access the source denied.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/env.h"
#include "transfer/error.h"

namespace vt::transfer {

struct AccessControl {
    std::shared_ptr<void> access;        // the extended access list, none when only the mode
    std::shared_ptr<void> default_list;  // a folder's default list, none when it has none
    // The group's effective permission bits (its entry as the mask limits it), in the mode's
    // group position; meaningful with an access list.
    uint32_t group_bits = 0;
    bool empty() const { return !access && !default_list; }
};

// The lists of an open file or folder; none where its file system keeps none.
Result<AccessControl> read_access_control(Env& env, int fd, bool folder);

// Sets the lists on the open copy. False when its file system cannot hold them (nothing set).
Result<bool> apply_access_control(Env& env, int fd, const AccessControl& lists);

// The mode for a copy whose lists could not be set: the group bits from the group entry.
uint32_t mode_without_lists(uint32_t mode, const AccessControl& lists);

}  // namespace vt::transfer

/*
 * Reads POSIX ACLs through Env and keeps only lists that say more than the mode. Each acl_t is
 * owned by a shared_ptr whose deleter calls acl_free. Where a file system reports ENOTSUP,
 * EOPNOTSUPP or ENOSYS, lists count as absent rather than as failures. The stored group bits let a
 * copy's mode stand in when lists cannot be set.
 */
#include "transfer/access_control.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vt::transfer {
namespace {

std::shared_ptr<void> owned(acl_t list) {
    return std::shared_ptr<void>(list, [](void* held) { acl_free(held); });
}

bool lists_unsupported(int code) {
    return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS;
}

// The permissions of the list's first entry with that tag, as rwx bits.
std::optional<uint32_t> entry_bits(acl_t list, acl_tag_t wanted) {
    acl_entry_t entry;
    // Stops at the first entry of the wanted tag; entries whose tag or permset cannot be read are
    // skipped.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted ||
            acl_get_permset(entry, &permissions) != 0) {
            continue;
        }
        // Example: a group entry r-x and a mask r-- give 5 & 4 = 4, stored below as 040.
        return (acl_get_perm(permissions, ACL_READ) == 1 ? 4u : 0u) |
               (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2u : 0u) |
               (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1u : 0u);
    }
    return std::nullopt;
}

// Whether the item holds that list at all: one call, where reading a list that is absent
// would build one from the mode.
Result<bool> holds_list(Env& env, int fd, const char* name) {
    auto held = env.holds_attribute(fd, name);
    if (!held && lists_unsupported(held.error().os_code)) {
        return false;
    }
    return held;
}

}  // namespace

Result<AccessControl> read_access_control(Env& env, int fd, bool folder) {
    AccessControl lists;
    auto has_access = holds_list(env, fd, "system.posix_acl_access");
    if (!has_access) {
        return fail(has_access.error());
    }
    auto has_default =
        folder ? holds_list(env, fd, "system.posix_acl_default") : Result<bool>(false);
    if (!has_default) {
        return fail(has_default.error());
    }
    // Neither attribute present: no list is read, since reading an absent access list would build
    // one from the mode.
    if (!*has_access && !*has_default) {
        return lists;
    }
    auto got = env.access_list(fd, false);
    if (!got) {
        if (lists_unsupported(got.error().os_code)) {
            return lists;
        }
        return fail(got.error());
    }
    auto access = static_cast<acl_t>(*got);
    auto held = owned(access);
    // acl_equiv_mode returns 0 for a list that says no more than the mode; such a list is not
    // kept, though held still frees it.
    if (acl_equiv_mode(access, nullptr) != 0) {
        lists.access = held;
        const uint32_t group = entry_bits(access, ACL_GROUP_OBJ).value_or(0);
        // No group entry counts as no permission, and no mask as no limit (07).
        const uint32_t mask = entry_bits(access, ACL_MASK).value_or(07);
        lists.group_bits = (group & mask) << 3;
    }
    if (*has_default) {
        auto got_default = env.access_list(fd, true);
        acl_t default_list = got_default ? static_cast<acl_t>(*got_default) : nullptr;
        if (!default_list) {
            if (!lists_unsupported(got_default.error().os_code)) {
                return fail(got_default.error());
            }
        } else if (acl_entries(default_list) > 0) {
            lists.default_list = owned(default_list);
        } else {
            acl_free(default_list);
        }
    }
    return lists;
}

Result<bool> apply_access_control(Env& env, int fd, const AccessControl& lists) {
    // The access list is set before the default one; an unsupported error on either returns false.
    for (const bool default_list : {false, true}) {
        void* list = default_list ? lists.default_list.get() : lists.access.get();
        if (!list) {
            continue;
        }
        if (auto set = env.set_access_list(fd, default_list, list); !set) {
            return lists_unsupported(set.error().os_code) ? Result<bool>(false) : fail(set.error());
        }
    }
    return true;
}

uint32_t mode_without_lists(uint32_t mode, const AccessControl& lists) {
    if (!lists.access) {
        return mode;
    }
    // Example: mode 0775 with group_bits 040 gives 0745.
    return (mode & ~static_cast<uint32_t>(S_IRWXG)) | lists.group_bits;
}

}  // namespace vt::transfer

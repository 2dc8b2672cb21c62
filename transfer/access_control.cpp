#include "transfer/access_control.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace vt::transfer {
namespace {

std::shared_ptr<void> owned(acl_t list) {
    return std::shared_ptr<void>(list, [](void* held) { acl_free(held); });
}

bool lists_unsupported(int code) {
    return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS;
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The permissions of the list's first entry with that tag, as rwx bits.
std::optional<uint32_t> entry_bits(acl_t list, acl_tag_t wanted) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted ||
            acl_get_permset(entry, &permissions) != 0) {
            continue;
        }
        return (acl_get_perm(permissions, ACL_READ) == 1 ? 4u : 0u) |
               (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2u : 0u) |
               (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1u : 0u);
    }
    return std::nullopt;
}

// Whether the item holds that list at all: one call, where reading a list that is absent
// would build one from the mode.
Result<bool> holds_list(int fd, const char* name) {
    if (::fgetxattr(fd, name, nullptr, 0) >= 0) {
        return true;
    }
    if (errno == ENODATA || lists_unsupported(errno)) {
        return false;
    }
    return fail(os_error(errno));
}

}  // namespace

Result<AccessControl> read_access_control(int fd, bool folder) {
    AccessControl lists;
    auto has_access = holds_list(fd, "system.posix_acl_access");
    if (!has_access) {
        return fail(has_access.error());
    }
    auto has_default = folder ? holds_list(fd, "system.posix_acl_default") : Result<bool>(false);
    if (!has_default) {
        return fail(has_default.error());
    }
    if (!*has_access && !*has_default) {
        return lists;
    }
    acl_t access = acl_get_fd(fd);
    if (!access) {
        if (lists_unsupported(errno)) {
            return lists;
        }
        return fail(os_error(errno));
    }
    auto held = owned(access);
    if (acl_equiv_mode(access, nullptr) != 0) {
        lists.access = held;
        const uint32_t group = entry_bits(access, ACL_GROUP_OBJ).value_or(0);
        const uint32_t mask = entry_bits(access, ACL_MASK).value_or(07);
        lists.group_bits = (group & mask) << 3;
    }
    if (*has_default) {
        acl_t default_list = acl_get_file(fd_path(fd).c_str(), ACL_TYPE_DEFAULT);
        if (!default_list) {
            if (!lists_unsupported(errno)) {
                return fail(os_error(errno));
            }
        } else if (acl_entries(default_list) > 0) {
            lists.default_list = owned(default_list);
        } else {
            acl_free(default_list);
        }
    }
    return lists;
}

Result<bool> apply_access_control(int fd, const AccessControl& lists) {
    if (lists.access && acl_set_fd(fd, static_cast<acl_t>(lists.access.get())) != 0) {
        return lists_unsupported(errno) ? Result<bool>(false) : fail(os_error(errno));
    }
    if (lists.default_list && acl_set_file(fd_path(fd).c_str(), ACL_TYPE_DEFAULT,
                                           static_cast<acl_t>(lists.default_list.get())) != 0) {
        return lists_unsupported(errno) ? Result<bool>(false) : fail(os_error(errno));
    }
    return true;
}

uint32_t mode_without_lists(uint32_t mode, const AccessControl& lists) {
    if (!lists.access) {
        return mode;
    }
    return (mode & ~static_cast<uint32_t>(S_IRWXG)) | lists.group_bits;
}

}  // namespace vt::transfer

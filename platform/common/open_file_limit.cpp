/*
 * Raises the soft open-file limit to the hard one and can later put back the soft limit seen
 * before the first raise. The raised flag is set only after that limit is saved, so the restore
 * does nothing when no raise was ever recorded.
 */
#include "platform/common/open_file_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "platform/common/os_error.h"

namespace vt {
namespace {

// Written once before the limit is raised; read after fork, where no lock may be taken.
struct rlimit starting_limit {};
std::atomic<bool> raised{false};

}  // namespace

Status raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return fail(with_context(os_error(errno), "Could not read the open-file limit"));
    }
    // When the soft limit already equals the hard one, there is nothing to raise and nothing is
    // recorded, so a later restore is a no-op.
    if (limit.rlim_cur == limit.rlim_max) {
        return {};
    }
    if (!raised.load()) {
        starting_limit = limit;
        raised.store(true);
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return fail(with_context(os_error(errno), "Could not raise the open-file limit"));
    }
    return {};
}

void restore_starting_open_file_limit() {
    if (!raised.load()) {
        return;
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    limit.rlim_cur = starting_limit.rlim_cur;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vt

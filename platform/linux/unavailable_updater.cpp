/*
 * Every Updater operation fails at once with the same message, so callers get the same error from
 * check, download and install.
 */
#include "platform/linux/unavailable_updater.h"

namespace vt::linux_backend {

namespace {
constexpr const char* kNoSignedUpdates = "signed updates are not available in this build";
}

Result<std::optional<AvailableUpdate>> UnavailableUpdater::check() {
    return fail(kNoSignedUpdates);
}

Result<std::string> UnavailableUpdater::download(const AvailableUpdate&) {
    return fail(kNoSignedUpdates);
}

Status UnavailableUpdater::install(const std::string&) {
    return fail(kNoSignedUpdates);
}

}  // namespace vt::linux_backend

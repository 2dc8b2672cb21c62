/*
 * Gathers notices from any thread in one list guarded by a mutex; take_user_notices swaps the list
 * for an empty one, so each notice is returned once, in the order it was kept.
 */
#include "platform/common/user_notices.h"

#include <mutex>
#include <utility>

namespace vt {
namespace {

std::mutex notices_lock;
std::vector<std::string>& kept_notices() {
    static std::vector<std::string> notices;
    return notices;
}

}  // namespace

void keep_user_notice(std::string text) {
    std::lock_guard hold(notices_lock);
    kept_notices().push_back(std::move(text));
}

std::vector<std::string> take_user_notices() {
    std::lock_guard hold(notices_lock);
    return std::exchange(kept_notices(), {});
}

}  // namespace vt

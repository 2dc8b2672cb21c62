/*
 * Holds the platform-independent pieces of the service interfaces: the refusal text for a command,
 * a blocking wrapper over the asynchronous message dialog, and the default one-by-one reveal.
 */
#include <fmt/format.h>
#include <condition_variable>
#include <mutex>

#include "platform/bridge.h"
#include "platform/services.h"

namespace vt {

std::string command_not_allowed_message(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

// Blocks until `done` stores the answer. Shared ownership keeps the state valid for the callback.
bool Dialogs::ask_blocking(MessageDialog dialog) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<bool> ok;
    };
    auto answer = std::make_shared<Answer>();
    show_message(std::move(dialog), [answer](bool ok) {
        std::lock_guard lock(answer->mutex);
        answer->ok = ok;
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    answer->ready.wait(lock, [&] { return answer->ok.has_value(); });
    return *answer->ok;
}

// An empty list succeeds, and the first failure is returned unchanged.
Status Opener::reveal_items(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (auto revealed = reveal_item_in_dir(path); !revealed) {
            return revealed;
        }
    }
    return {};
}

}  // namespace vt

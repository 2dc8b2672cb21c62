#include "platform/common/command_dispatch.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {
namespace {

constexpr std::string_view kPlatformCommandPrefix = "plugin:";

// The page's answer while the handler runs. A handler may take the call and still not
// know the name (its responder then drops unanswered): answers given before it returns
// are held, so that case ends in "not found" rather than the drop text. No thread
// changes here; later answers pass straight through.
class HeldAnswer {
  public:
    explicit HeldAnswer(Responder page) : page_(std::move(page)) {}

    void answer(bool ok, Json value) {
        std::unique_lock lock(mutex_);
        if (!handler_returned_) {
            if (!held_) {
                held_.emplace(ok, std::move(value));
            }
            return;
        }
        lock.unlock();
        forward(ok, std::move(value));
    }

    void handler_returned(bool known, const std::string& name) {
        std::optional<std::pair<bool, Json>> held;
        {
            std::lock_guard lock(mutex_);
            handler_returned_ = true;
            held = std::move(held_);
        }
        if (!known) {
            page_.reject(fmt::format("command {} not found", name));
        } else if (held) {
            forward(held->first, std::move(held->second));
        }
    }

  private:
    void forward(bool ok, Json value) {
        if (ok) {
            page_.resolve(std::move(value));
        } else {
            page_.reject(value.is_string() ? value.get<std::string>() : value.dump());
        }
    }

    std::mutex mutex_;
    bool handler_returned_ = false;
    std::optional<std::pair<bool, Json>> held_;
    Responder page_;  // answers once; later answers are dropped
};

}  // namespace

void dispatch_page_command(App& app, const CommandRoutes& routes, CommandCall call,
                           bool local_origin) {
    const CommandHandler* handler = &routes.application;
    if (call.name.starts_with(kPlatformCommandPrefix)) {
        if (routes.permissions == nullptr ||
            !routes.permissions->allows(call.window, call.name, local_origin)) {
            call.responder.reject(command_not_allowed_message(call.name));
            return;
        }
        handler = &routes.platform;
    } else if (!local_origin) {
        // A page that is not our own may call nothing, the application's commands included.
        call.responder.reject(command_not_allowed_message(call.name));
        return;
    }
    const std::string name = call.name;
    if (!*handler) {
        call.responder.reject(fmt::format("command {} not found", name));
        return;
    }
    auto held = std::make_shared<HeldAnswer>(std::move(call.responder));
    call.responder = Responder([held](bool ok, Json value) { held->answer(ok, std::move(value)); });
    bool known = (*handler)(app, std::move(call));
    held->handler_returned(known, name);
}

}  // namespace vt

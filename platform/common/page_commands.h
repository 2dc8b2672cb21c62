#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bridge.h"
#include "platform/window_layer.h"

namespace vt {

// What the page's window and event commands need that only a backend can do. Every call
// comes on the main thread. A window that is not open fails with no_such_window().
class PageHost {
  public:
    virtual ~PageHost() = default;
    // Begins moving the window with the pointer button that is pressed on it; nothing
    // to do (success) when no button is down.
    virtual Status start_window_move(const std::string& label) = 0;
    // While on, a close asked of the window is not carried out but sent to its page as
    // kCloseRequestedEvent.
    virtual Status intercept_close(const std::string& label, bool enabled) = 0;
    // The page of `label` listens for `event` ("plugin:event|listen"): events of that name
    // reach it from now on, the ones held for it first. A window that is not open is
    // ignored.
    virtual void page_listens(const std::string& label, const std::string& event) = 0;
    // An event a page sent from window `source`: to the windows labelled `target`, or to
    // every window without one, the sender included. A target that is not open reaches
    // nobody, which is no failure.
    virtual Status deliver_event(const std::string& source,
                                 const std::optional<std::string>& target, const std::string& event,
                                 const Json& payload) = 0;
};

// The page's "plugin:window|…" and "plugin:event|…" commands, in table order.
std::span<const std::string_view> page_window_and_event_commands();

// Every "plugin:<service>|<command>" call a page may make, for both backends: the
// toolkit-free services (platform_commands.h), then the windows and events over the
// window layer and the backend's host. False, with the call untouched, for a service
// nobody serves; an unknown command of a served service is answered "<name> is not
// supported on this platform". Called on the main thread, after the permission check.
CommandHandler page_command_handler(WindowLayer& windows, PageHost& host);

}  // namespace vt

#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vt {

// Failure injection shared by every headless service. A test names an operation, and
// optionally the label or name it is for, and the text the call fails with.
//
// Operations and the target they are checked against:
//   window layer, target = window label:
//     "create_window", "show", "hide", "close", "destroy", "set_focus", "is_visible",
//     "outer_position", "outer_size", "inner_size", "scale_factor", "set_outer_position",
//     "set_inner_size" (also for the logical form), "set_always_on_top",
//     "set_visible_on_all_workspaces", "set_backdrop", "current_monitor"
//   window layer, no target: "cursor_position", "monitor_from_point",
//     "available_monitors", "primary_monitor", "run_on_main_thread", "post_to_main_thread"
//   "emit": target = the event name, or (for emit_to) the receiving label
//   "initialise": target = the service name ("single-instance", "drag", "opener",
//     "clipboard-manager", "dialog", "store", "updater", "global-shortcut", "autostart")
//   "tray.create": target = the tray id
//   "shortcut.register", "shortcut.unregister": target = the accelerator text as written
//     by describe_accelerator ("Super+Ctrl+Alt+Shift+D" order)
//   "clipboard.read_image", "clipboard.read_text", "clipboard.write_text"
//   "drag.start": target = window label
//   "dialog.message", "dialog.pick_folder": the dialog is answered as cancelled
//   "opener.open_url", "opener.open_path", "opener.reveal": target = the url or path
//   "autostart.enable", "autostart.disable", "autostart.is_enabled"
//   "icons.render": target = the lower-case extension of the path (empty for none)
//   "updater.set_up", "updater.check", "updater.download", "updater.install"
//   "store.open", "store.save": target = the store's file name
class Faults {
  public:
    // The next matching call fails.
    void fail_once(std::string operation, std::string text, std::string target = {});
    // Every matching call fails until cleared.
    void fail_always(std::string operation, std::string text, std::string target = {});
    // The k-th matching call from now (1 = the next one) fails, once.
    void fail_at_call(std::string operation, std::size_t k, std::string text,
                      std::string target = {});
    // Removes the rules of an operation (for one target, or all of its targets).
    void clear(std::string_view operation, std::optional<std::string_view> target = {});
    void clear_all();

    // Asked by the services at every call: the text to fail with, or none. A rule with
    // no target matches every target; one with a target matches when any of the given
    // targets equals it.
    std::optional<std::string> check(std::string_view operation,
                                     std::initializer_list<std::string_view> targets = {});
    Status status(std::string_view operation, std::initializer_list<std::string_view> targets = {});
    // How many times the operation was checked (for that target, when given).
    std::size_t calls(std::string_view operation,
                      std::optional<std::string_view> target = {}) const;

  private:
    enum class Timing { once, always, at_call };
    struct Rule {
        std::string operation;
        std::string target;  // empty: any target
        std::string text;
        Timing timing;
        std::size_t remaining;  // at_call: matching calls left before it fires
    };
    void add(Rule rule);

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    // Counts per operation (key: the operation) and per operation and target
    // (key: operation, a NUL byte, target).
    std::map<std::string, std::size_t, std::less<>> calls_;
};

}  // namespace vt

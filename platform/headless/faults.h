#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vt {

// The operations of the headless services a test can make fail, with the target each
// is checked against. An enumerator, never a text, so that a misspelt name does not
// compile instead of never firing.
enum class Fault {
    // The window layer; target = the window label.
    create_window,
    show,
    hide,
    close,
    destroy,
    set_focus,
    is_visible,
    outer_position,
    outer_size,
    inner_size,
    scale_factor,
    set_outer_position,
    set_inner_size,  // also for the logical form
    set_always_on_top,
    set_visible_on_all_workspaces,
    set_backdrop,
    current_monitor,
    // The window layer; no target.
    cursor_position,
    monitor_from_point,
    available_monitors,
    primary_monitor,
    run_on_main_thread,
    post_to_main_thread,
    // target = the event name, or (for emit_to) the receiving label.
    emit,
    // target = the service name (service_name in headless_services.h, "store",
    // "single-instance").
    initialise,
    tray_create,  // target = the tray id
    // target = the accelerator text as written by describe_accelerator
    // ("Super+Ctrl+Alt+Shift+D" order).
    shortcut_register,
    shortcut_unregister,
    clipboard_read_image,
    clipboard_read_text,
    clipboard_write_text,
    drag_start,  // target = the window label
    // The dialog is answered as cancelled.
    dialog_message,
    dialog_pick_folder,
    // target = the url or path.
    opener_open_url,
    opener_open_path,
    opener_reveal,
    autostart_enable,
    autostart_disable,
    autostart_is_enabled,
    icons_render,  // target = the lower-case extension of the path (empty for none)
    updater_set_up,
    updater_check,
    updater_download,
    updater_install,
    // target = the store's file name.
    store_open,
    store_save,
};

// The kind a real failure of the operation has; an injected text takes it.
ErrorKind real_failure_kind(Fault fault);

// What an injected call fails with: a text alone, of the operation's real kind, or a
// whole error whose kind the test chooses.
struct InjectedFailure {
    InjectedFailure(const char* text) : text(text) {}
    InjectedFailure(std::string text) : text(std::move(text)) {}
    InjectedFailure(Error error) : kind(error.kind), text(std::move(error.text)) {}

    std::optional<ErrorKind> kind;
    std::string text;
};

// Failure injection shared by every headless service. A test names an operation, and
// optionally the label or name it is for, and what the call fails with.
class Faults {
  public:
    // The next matching call fails.
    void fail_once(Fault fault, InjectedFailure failure, std::string target = {});
    // Every matching call fails until cleared.
    void fail_always(Fault fault, InjectedFailure failure, std::string target = {});
    // The k-th matching call from now (1 = the next one) fails, once.
    void fail_at_call(Fault fault, std::size_t k, InjectedFailure failure, std::string target = {});
    // Removes the rules of an operation (for one target, or all of its targets).
    void clear(Fault fault, std::optional<std::string_view> target = {});
    void clear_all();

    // Asked by the services at every call: the error to fail with, or none. A rule with
    // no target matches every target; one with a target matches when any of the given
    // targets equals it.
    std::optional<Error> check(Fault fault, std::initializer_list<std::string_view> targets = {});
    Status status(Fault fault, std::initializer_list<std::string_view> targets = {});
    // How many times the operation was checked (for that target, when given).
    std::size_t calls(Fault fault, std::optional<std::string_view> target = {}) const;

  private:
    enum class Timing { once, always, at_call };
    struct Rule {
        Fault fault;
        std::string target;  // empty: any target
        Error error;
        Timing timing;
        std::size_t remaining;  // at_call: matching calls left before it fires
    };
    void add(Fault fault, InjectedFailure failure, std::string target, Timing timing,
             std::size_t remaining);

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::map<Fault, std::size_t> calls_;
    std::map<std::pair<Fault, std::string>, std::size_t, std::less<>> target_calls_;
};

}  // namespace vt

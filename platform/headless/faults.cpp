/*
 * Injects scripted failures for the headless platform. Rules from fail_once, fail_always and
 * fail_at_call are matched in check against an operation and the targets it names. check also
 * counts every call per operation and per target, whether or not it fails, and calls reports those
 * counts. Unless a kind is given, a rule's error takes the kind the real operation would fail
 * with, from real_failure_kind. Rules and counters are used only under mutex_.
 */
#include "platform/headless/faults.h"

#include <algorithm>

namespace vt {

ErrorKind real_failure_kind(Fault fault) {
    switch (fault) {
        case Fault::show:
        case Fault::hide:
        case Fault::close:
        case Fault::destroy:
        case Fault::set_focus:
        case Fault::is_visible:
        case Fault::outer_position:
        case Fault::outer_size:
        case Fault::inner_size:
        case Fault::scale_factor:
        case Fault::set_outer_position:
        case Fault::set_inner_size:
        case Fault::set_always_on_top:
        case Fault::set_visible_on_all_workspaces:
        case Fault::set_backdrop:
        case Fault::current_monitor:
            return ErrorKind::not_found;  // the window is gone
        case Fault::create_window:
            return ErrorKind::already_exists;
        case Fault::run_on_main_thread:
        case Fault::post_to_main_thread:
        case Fault::emit:
            return ErrorKind::interrupted;  // the event loop has ended
        case Fault::cursor_position:
        case Fault::monitor_from_point:
        case Fault::available_monitors:
        case Fault::primary_monitor:
        case Fault::tray_create:
            return ErrorKind::unsupported;  // no display, pointer or status-bar host
        case Fault::shortcut_register:
            return ErrorKind::already_exists;  // taken by another program
        case Fault::shortcut_unregister:
        case Fault::opener_open_path:
        case Fault::opener_reveal:
        case Fault::icons_render:
            return ErrorKind::not_found;
        case Fault::initialise:
        case Fault::clipboard_read_image:
        case Fault::clipboard_read_text:
        case Fault::clipboard_write_text:
        case Fault::drag_start:
        case Fault::dialog_message:
        case Fault::dialog_pick_folder:
        case Fault::opener_open_url:
        case Fault::autostart_enable:
        case Fault::autostart_disable:
        case Fault::autostart_is_enabled:
        case Fault::updater_set_up:
        case Fault::updater_check:
        case Fault::updater_download:
        case Fault::updater_install:
        case Fault::store_open:
        case Fault::store_save:
            return ErrorKind::other;
    }
    // Reached only for a value outside the enumerators.
    return ErrorKind::other;
}

void Faults::add(Fault fault, InjectedFailure failure, std::string target, Timing timing,
                 std::size_t remaining) {
    Error error{failure.kind.value_or(real_failure_kind(fault)), std::move(failure.text), 0};
    std::lock_guard lock(mutex_);
    rules_.push_back({fault, std::move(target), std::move(error), timing, remaining});
}

void Faults::fail_once(Fault fault, InjectedFailure failure, std::string target) {
    add(fault, std::move(failure), std::move(target), Timing::once, 0);
}

void Faults::fail_always(Fault fault, InjectedFailure failure, std::string target) {
    add(fault, std::move(failure), std::move(target), Timing::always, 0);
}

void Faults::fail_at_call(Fault fault, std::size_t k, InjectedFailure failure, std::string target) {
    // k counts from 1: k = 3 stores 2, calls one and two count it down to 0, and call three fires;
    // k = 0 and k = 1 both fire on the next call.
    add(fault, std::move(failure), std::move(target), Timing::at_call, k == 0 ? 0 : k - 1);
}

void Faults::clear(Fault fault, std::optional<std::string_view> target) {
    std::lock_guard lock(mutex_);
    std::erase_if(rules_, [&](const Rule& rule) {
        // Without a target, every rule of the fault goes, whatever its target.
        return rule.fault == fault && (!target || rule.target == *target);
    });
}

void Faults::clear_all() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::optional<Error> Faults::check(Fault fault, std::initializer_list<std::string_view> targets) {
    std::lock_guard lock(mutex_);
    // Calls are counted before any rule is looked at, so calls() includes calls that failed.
    ++calls_[fault];
    for (std::string_view target : targets) {
        ++target_calls_[{fault, std::string(target)}];
    }
    auto matches = [&](const Rule& rule) {
        if (rule.fault != fault) {
            return false;
        }
        // A rule with an empty target matches every call of its operation, with or without
        // targets.
        if (rule.target.empty()) {
            return true;
        }
        // A targeted rule matches when any one of the call's targets equals its own.
        return std::ranges::any_of(targets,
                                   [&](std::string_view target) { return target == rule.target; });
    };
    // Every matching counting rule sees the call, so two rules for the same operation
    // keep their own counts; the first that fires decides the error.
    std::optional<Error> failure;
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (!matches(*it)) {
            ++it;
            continue;
        }
        bool fires = false;
        bool spent = false;
        switch (it->timing) {
            case Timing::always:
                fires = true;
                break;
            case Timing::once:
                fires = true;
                spent = true;
                break;
            case Timing::at_call:
                if (it->remaining == 0) {
                    fires = true;
                    spent = true;
                } else {
                    // An at_call rule that does not fire still counts this call down.
                    --it->remaining;
                }
                break;
        }
        if (fires && failure) {
            // Another rule already failed this call; a once-rule waits for the next one.
            if (it->timing == Timing::once) {
                spent = false;
            }
        } else if (fires) {
            failure = it->error;
        }
        // erase returns the next element, so the walk goes on over the remaining rules.
        it = spent ? rules_.erase(it) : it + 1;
    }
    return failure;
}

Status Faults::status(Fault fault, std::initializer_list<std::string_view> targets) {
    if (auto error = check(fault, targets)) {
        return fail(std::move(*error));
    }
    return {};
}

std::size_t Faults::calls(Fault fault, std::optional<std::string_view> target) const {
    std::lock_guard lock(mutex_);
    if (!target) {
        auto found = calls_.find(fault);
        return found == calls_.end() ? 0 : found->second;
    }
    // Per-target counts are keyed by the operation and the target text together.
    auto found = target_calls_.find(std::pair<Fault, std::string>(fault, *target));
    return found == target_calls_.end() ? 0 : found->second;
}

}  // namespace vt

#include "platform/headless/faults.h"

#include <algorithm>

namespace vt {

namespace {
std::string call_key(std::string_view operation, std::string_view target) {
    std::string key(operation);
    key.push_back('\0');
    key.append(target);
    return key;
}
}  // namespace

void Faults::add(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void Faults::fail_once(std::string operation, std::string text, std::string target) {
    add({std::move(operation), std::move(target), std::move(text), Timing::once, 0});
}

void Faults::fail_always(std::string operation, std::string text, std::string target) {
    add({std::move(operation), std::move(target), std::move(text), Timing::always, 0});
}

void Faults::fail_at_call(std::string operation, std::size_t k, std::string text,
                          std::string target) {
    add({std::move(operation), std::move(target), std::move(text), Timing::at_call,
         k == 0 ? 0 : k - 1});
}

void Faults::clear(std::string_view operation, std::optional<std::string_view> target) {
    std::lock_guard lock(mutex_);
    std::erase_if(rules_, [&](const Rule& rule) {
        return rule.operation == operation && (!target || rule.target == *target);
    });
}

void Faults::clear_all() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::optional<std::string> Faults::check(std::string_view operation,
                                         std::initializer_list<std::string_view> targets) {
    std::lock_guard lock(mutex_);
    ++calls_[std::string(operation)];
    for (std::string_view target : targets) {
        ++calls_[call_key(operation, target)];
    }
    auto matches = [&](const Rule& rule) {
        if (rule.operation != operation) {
            return false;
        }
        if (rule.target.empty()) {
            return true;
        }
        return std::ranges::any_of(targets,
                                   [&](std::string_view target) { return target == rule.target; });
    };
    // Every matching counting rule sees the call, so two rules for the same operation
    // keep their own counts; the first that fires decides the text.
    std::optional<std::string> failure;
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
            failure = it->text;
        }
        it = spent ? rules_.erase(it) : it + 1;
    }
    return failure;
}

Status Faults::status(std::string_view operation, std::initializer_list<std::string_view> targets) {
    if (auto text = check(operation, targets)) {
        return fail(std::move(*text));
    }
    return {};
}

std::size_t Faults::calls(std::string_view operation,
                          std::optional<std::string_view> target) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(target ? call_key(operation, *target) : std::string(operation));
    return found == calls_.end() ? 0 : found->second;
}

}  // namespace vt

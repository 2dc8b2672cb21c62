/*
 * Keeps a bounded queue of events for each window. hold appends an event and drops the oldest past
 * the limit; release hands over the ready events in their order.
 */
#include "platform/common/held_events.h"

#include <fmt/format.h>

#include "platform/common/report.h"

namespace vt {

void HeldEvents::hold(const std::string& label, PageEvent event) {
    held_.push_back(std::move(event));
    // With a limit of 2, a third hold drops the first event, and that name is reported only the
    // first time.
    if (held_.size() > limit_) {
        if (reported_.insert(held_.front().name).second) {
            report_line(
                fmt::format("Dropped the event {} held for the page of {}: more than {} wait",
                            held_.front().name, label, limit_));
        }
        held_.pop_front();
    }
}

std::vector<PageEvent> HeldEvents::release(const std::function<bool(const PageEvent&)>& ready) {
    std::vector<PageEvent> released;
    std::deque<PageEvent> kept;
    for (PageEvent& event : held_) {
        if (ready(event)) {
            released.push_back(std::move(event));
        } else {
            kept.push_back(std::move(event));
        }
    }
    held_ = std::move(kept);
    return released;
}

}  // namespace vt

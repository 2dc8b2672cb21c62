#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt {

// One event on its way to a window's page.
struct PageEvent {
    std::string name;
    Json payload;
    std::optional<std::string> source;  // the sending window's label, for page-sent events
};

// The events of one window that its page cannot take yet, in the order they came. Beyond
// `limit` the oldest goes, with a report line naming it and the window for the first of
// each name: a page that never listens for an event (a shelf that keeps no geometry and
// its window:moved) would otherwise add a line for each one sent.
class HeldEvents {
  public:
    explicit HeldEvents(std::size_t limit) : limit_(limit) {}

    void hold(const std::string& label, PageEvent event);
    // Takes out, in their order, the held events `ready` accepts; the others stay.
    std::vector<PageEvent> release(const std::function<bool(const PageEvent&)>& ready);
    std::size_t size() const { return held_.size(); }

  private:
    std::size_t limit_;
    std::deque<PageEvent> held_;
    std::set<std::string> reported_;  // names of dropped events, each reported once
};

}  // namespace vt

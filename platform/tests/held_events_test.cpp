#include "platform/common/held_events.h"

#include <gtest/gtest.h>

#include "platform/page_contract.h"
#include "tests/support/captured_reports.h"

namespace vt {
namespace {

std::vector<std::string> names(const std::vector<PageEvent>& events) {
    std::vector<std::string> out;
    for (const PageEvent& event : events) {
        out.push_back(event.name);
    }
    return out;
}

// The page takes some events before others (drops only once it listens for them): those
// come out in their order and the rest keep theirs.
TEST(HeldEvents, ReleasesWhatThePageTakesInOrderAndKeepsTheRest) {
    HeldEvents held(8);
    for (const char* name : {"a:1", "drop:1", "a:2", "drop:2", "a:3"}) {
        held.hold("shelf-0", {name, Json(nullptr), std::nullopt});
    }
    auto first = held.release([](const PageEvent& e) { return !e.name.starts_with("drop"); });
    EXPECT_EQ(names(first), (std::vector<std::string>{"a:1", "a:2", "a:3"}));
    EXPECT_EQ(names(held.release([](const PageEvent&) { return true; })),
              (std::vector<std::string>{"drop:1", "drop:2"}));
    EXPECT_EQ(held.size(), 0u);
}

TEST(HeldEvents, BeyondTheLimitTheOldestGoesWithOneLineEach) {
    testing::CapturedReports reports;
    HeldEvents held(2);
    held.hold("shelf-3", {"e:1", Json{{"n", 1}}, std::nullopt});
    held.hold("shelf-3", {"e:2", Json{{"n", 2}}, "shelf-1"});
    EXPECT_EQ(reports.lines(), std::vector<std::string>{});
    held.hold("shelf-3", {"e:3", Json{{"n", 3}}, std::nullopt});
    EXPECT_EQ(reports.lines(),
              std::vector<std::string>{
                  "Dropped the event e:1 held for the page of shelf-3: more than 2 wait"});
    auto kept = held.release([](const PageEvent&) { return true; });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].payload, (Json{{"n", 2}}));
    EXPECT_EQ(kept[0].source, "shelf-1");
    EXPECT_EQ(kept[1].name, "e:3");
}

// At the contract's bound: the event past it drops the oldest with one line. More of that
// name add none (a page that never listens for it would fill the log with them); the
// first drop of another name adds its own.
TEST(HeldEvents, AtTheContractsBoundEachNameDroppedIsReportedOnce) {
    testing::CapturedReports reports;
    HeldEvents held(kHeldEventsLimit);
    for (std::size_t n = 1; n <= kHeldEventsLimit + 1; ++n) {
        held.hold("shelf-2", {kMovedEvent, Json{{"n", n}}, std::nullopt});
    }
    const std::string moved_line =
        "Dropped the event window:moved held for the page of shelf-2: more than 64 wait";
    EXPECT_EQ(reports.lines(), std::vector<std::string>{moved_line});
    EXPECT_EQ(held.size(), kHeldEventsLimit);
    for (std::size_t n = 1; n <= kHeldEventsLimit; ++n) {
        held.hold("shelf-2", {kShelfAddEvent, Json{{"n", n}}, std::nullopt});
    }
    EXPECT_EQ(reports.lines(), std::vector<std::string>{moved_line});
    held.hold("shelf-2", {kShelfClearEvent, Json(nullptr), std::nullopt});
    EXPECT_EQ(reports.lines(),
              (std::vector<std::string>{
                  moved_line,
                  "Dropped the event shelf:add held for the page of shelf-2: more than 64 wait"}));
    auto kept = held.release([](const PageEvent&) { return true; });
    ASSERT_EQ(kept.size(), kHeldEventsLimit);
    EXPECT_EQ(kept.front().payload, (Json{{"n", 2}}));
    EXPECT_EQ(kept.back().name, kShelfClearEvent);
}

}  // namespace
}  // namespace vt

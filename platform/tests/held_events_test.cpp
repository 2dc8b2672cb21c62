#include "platform/common/held_events.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vt

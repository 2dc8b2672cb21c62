#pragma once

// What every backend answers alike, as one suite over a backend factory. A backend's test
// program includes this header once and instantiates the suite with its factories:
//
//   INSTANTIATE_TEST_SUITE_P(Headless, BackendContract,
//                            ::testing::Values(BackendFactory{"headless", make_backend}),
//                            [](const auto& info) { return info.param.name; });

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/page_commands.h"
#include "platform/window_layer.h"

namespace vt::testing {

// One backend under the contract, and whatever keeps it alive.
struct ContractBackend {
    WindowLayer* windows = nullptr;
    Bridge* bridge = nullptr;
    PageHost* host = nullptr;
    std::shared_ptr<void> keep;
};

// Makes a fresh backend, or null when this machine cannot run it (no display).
struct BackendFactory {
    std::string name;
    std::function<std::shared_ptr<ContractBackend>()> make;
};

class BackendContract : public ::testing::TestWithParam<BackendFactory> {
  protected:
    void SetUp() override {
        backend_ = GetParam().make();
        if (!backend_) {
            GTEST_SKIP() << GetParam().name << " cannot run here";
        }
    }
    std::shared_ptr<ContractBackend> backend_;
};

inline const std::string kNotOpen = "shelf-404";

TEST_P(BackendContract, AnEventToAWindowThatIsNotOpenReachesNobodyWithoutFailing) {
    EXPECT_TRUE(backend_->bridge->emit_to(kNotOpen, "contract:probe", nullptr));
    EXPECT_TRUE(backend_->host->deliver_event("shelf-0", kNotOpen, "contract:probe", nullptr));
}

TEST_P(BackendContract, EveryCallNamingAWindowThatIsNotOpenFailsWithOneKindAndText) {
    WindowLayer& w = *backend_->windows;
    PageHost& host = *backend_->host;
    const std::string& label = kNotOpen;
    auto error_of = [](const auto& result) {
        return result ? Error{ErrorKind::other, "succeeded", 0} : result.error();
    };
    const std::vector<std::pair<const char*, Error>> calls = {
        {"show", error_of(w.show(label))},
        {"hide", error_of(w.hide(label))},
        {"close", error_of(w.close(label))},
        {"destroy", error_of(w.destroy(label))},
        {"set_focus", error_of(w.set_focus(label))},
        {"is_visible", error_of(w.is_visible(label))},
        {"outer_position", error_of(w.outer_position(label))},
        {"outer_size", error_of(w.outer_size(label))},
        {"inner_size", error_of(w.inner_size(label))},
        {"scale_factor", error_of(w.scale_factor(label))},
        {"set_outer_position", error_of(w.set_outer_position(label, {1, 2}))},
        {"set_inner_size", error_of(w.set_inner_size(label, {300, 200}))},
        {"set_inner_size_logical", error_of(w.set_inner_size_logical(label, {300, 200}))},
        {"set_always_on_top", error_of(w.set_always_on_top(label, true))},
        {"set_visible_on_all_workspaces", error_of(w.set_visible_on_all_workspaces(label, true))},
        {"set_backdrop", error_of(w.set_backdrop(label, 12))},
        {"current_monitor", error_of(w.current_monitor(label))},
        {"start_window_move", error_of(host.start_window_move(label))},
        {"intercept_close", error_of(host.intercept_close(label, true))},
    };
    EXPECT_FALSE(w.has_window(label));
    for (const auto& [call, error] : calls) {
        EXPECT_EQ(error, no_such_window(label)) << call;
    }
}

}  // namespace vt::testing

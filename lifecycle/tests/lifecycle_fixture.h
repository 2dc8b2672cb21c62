#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/router.h"
#include "core/app_state.h"
#include "core/lifecycle_state.h"
#include "lifecycle/exit_requests.h"
#include "lifecycle/transfer_admission.h"
#include "platform/app.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/captured_reports.h"
#include "tests/support/locks.h"
#include "tests/support/temp_dir.h"

namespace vt::testing_support {

// Everything of the lifecycle a test compares after a scenario: the whole record, the
// update signal reduced to whether it is stored.
struct LifecycleSnapshot {
    LifecycleRecord record;
    bool has_update_signal = false;
    uint32_t active_transfers = 0;
    bool exit_approved = false;

    bool operator==(const LifecycleSnapshot&) const = default;
};

inline std::string join_labels(const std::set<std::string>& labels) {
    std::string out = "{";
    for (const auto& label : labels) {
        out += (out.size() > 1 ? "," : "") + label;
    }
    return out + "}";
}

inline void PrintTo(const LifecycleRecord& r, std::ostream* os) {
    *os << "ready=" << join_labels(r.ready_shelves) << " closed=" << join_labels(r.closed_shelves)
        << " pending=" << join_labels(r.pending_flushes) << " gone=" << join_labels(r.gone_pages)
        << " generation=" << r.generation << " installing=" << r.installing_update
        << " settings_ready=" << r.settings_window_ready
        << " settings_requested=" << r.settings_requested
        << " settings_finished=" << r.settings_finished << " phase_active=" << r.phase_active
        << " flush_requested=" << r.shelf_flush_requested
        << " action=" << static_cast<int>(r.action);
}

inline void PrintTo(const LifecycleSnapshot& s, std::ostream* os) {
    PrintTo(s.record, os);
    *os << " signal=" << s.has_update_signal << " transfers=" << s.active_transfers
        << " exit_approved=" << s.exit_approved;
}

// One application on the headless backend, its event loop started on this thread and
// driven with pump(); the run-event handler is the lifecycle's.
class LifecycleFixture : public ::testing::Test {
  public:
    void SetUp() override {
        HeadlessOptions options;
        options.data_dir = dir_ / "data";
        options.temp_dir = dir_ / "tmp";
        options.instance_dir = dir_ / "run";
        options.desktop.exit_request_when_last_window_closes = false;
        platform_ = make_headless_platform(options);
        app_ = std::make_unique<App>(platform_.services, nullptr);
        state_ = std::make_shared<AppState>(dir_ / "tmp" / "drag.png");
        app_->state().manage(state_);
        LoopSetup setup;
        setup.on_run_event = on_run_event;
        ASSERT_TRUE(desktop().start(*app_, std::move(setup)));
    }

    void TearDown() override {
        guards_.clear();
        app_.reset();
        // The platform (its store's delayed-save thread, its workers) goes before its
        // folder, so nothing of it writes into a folder being removed.
        platform_ = {};
    }

    HeadlessDesktop& desktop() { return *platform_.desktop; }
    Faults& faults() { return *platform_.faults; }
    App& app() { return *app_; }
    AppState& state() { return *state_; }

    void open_windows(const std::vector<std::string>& labels) {
        for (const auto& label : labels) {
            WindowAttributes attributes;
            attributes.label = label;
            ASSERT_TRUE(desktop().create_window(attributes)) << label;
        }
    }

    // An exit request as the event loop raises it, delivered to the run-event handler.
    void request_exit(std::optional<int> code) {
        desktop().request_exit(code);
        desktop().pump();
    }

    template <class F>
    void with_lifecycle(F&& change) {
        auto locked = state_->lifecycle.lock();
        ASSERT_TRUE(locked.has_value());
        change(**locked);
    }

    LifecycleSnapshot snapshot() {
        LifecycleSnapshot s;
        auto locked = state_->lifecycle.lock();
        if (locked) {
            const LifecycleState& l = **locked;
            s.record = l;
            s.has_update_signal = l.update_signal.has_value();
        }
        s.active_transfers = state_->active_transfers.load();
        s.exit_approved = state_->exit_approved.load();
        return s;
    }

    // Every event sent so far as "event@target payload", target "*" for all windows.
    std::vector<std::string> take_events() {
        std::vector<std::string> out;
        for (const auto& event : desktop().take_events()) {
            out.push_back(event.event + "@" + event.window.value_or("*") + " " +
                          event.payload.dump());
        }
        return out;
    }

    // Runs a command through the command table, as the router does for a main command.
    Result<Json> command(std::string_view name, const Json& args = Json::object()) {
        for (const CommandEntry& entry : command_table()) {
            if (entry.name == name) {
                return entry.work(*app_, args);
            }
        }
        return fail(ErrorKind::not_found, "no such command: " + std::string(name));
    }

    // A holder that fails midway leaves the lifecycle lock unusable.
    void break_lifecycle_lock() {
        testing::make_unusable(state_->lifecycle);
        ASSERT_TRUE(state_->lifecycle.unusable());
    }

    // Admitted transfers the scenario holds, released last-admitted first.
    std::vector<TransferGuard> guards_;
    testing::TempDir folder_{"vt-lifecycle"};  // declared before the platform, so it goes after
    const std::filesystem::path& dir_ = folder_.path();
    HeadlessPlatform platform_;
    std::unique_ptr<App> app_;
    std::shared_ptr<AppState> state_;
};

}  // namespace vt::testing_support

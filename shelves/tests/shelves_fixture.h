#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/settings.h"
#include "platform/app.h"
#include "platform/common/accelerator.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/locks.h"
#include "tests/support/temp_dir.h"

namespace vt::testing {

// Logs every shortcut-service call in order and forwards it to the headless service.
class RecordingShortcuts final : public ShortcutService {
  public:
    explicit RecordingShortcuts(std::shared_ptr<HeadlessShortcuts> inner)
        : inner_(std::move(inner)) {}
    Result<Accelerator> parse(std::string_view text) override {
        calls.push_back("parse " + std::string(text));
        return inner_->parse(text);
    }
    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
        calls.push_back("register " + format_accelerator(accelerator));
        return inner_->register_shortcut(accelerator, std::move(handler));
    }
    Status unregister_shortcut(const Accelerator& accelerator) override {
        calls.push_back("unregister " + format_accelerator(accelerator));
        return inner_->unregister_shortcut(accelerator);
    }
    bool is_registered(const Accelerator& accelerator) override {
        return inner_->is_registered(accelerator);
    }
    // Registrations and releases only, without the parses.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const auto& call : calls) {
            if (!call.starts_with("parse ")) {
                out.push_back(call);
            }
        }
        return out;
    }
    std::vector<std::string> calls;

  private:
    std::shared_ptr<HeadlessShortcuts> inner_;
};

// A headless application with its state registered, temporary folders and, unless a
// test builds its own, one 1920x1080 monitor at scale 1.
class ShelvesTest : public ::testing::Test {
  protected:
    void SetUp() override { build({}); }

    void build(HeadlessDesktopOptions desktop) {
        shut_down();
        // A fresh folder for each build, the last one's removed with it.
        folder_.emplace("vt-shelves");
        root_ = folder_->path();
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::create_directories(root_ / "tmp");
        HeadlessOptions options;
        options.data_dir = root_ / "data";
        options.temp_dir = root_ / "tmp";
        options.desktop = std::move(desktop);
        // Only the saves a test makes: a delayed save would count as one at any moment.
        options.store_save_timer = false;
        platform_ = make_headless_platform(std::move(options));
        shortcuts_ = std::make_shared<RecordingShortcuts>(platform_.shortcuts);
        PlatformServices services = platform_.services;
        services.shortcuts = shortcuts_;
        app_ = std::make_unique<App>(std::move(services), nullptr);
        state_ = std::make_shared<AppState>(root_ / "tmp" / "drag.png");
        app_->state().manage(state_);
    }

    void TearDown() override {
        shut_down();
        folder_.reset();
    }

    // The application and the whole platform go before their folders do, so that no
    // store of theirs writes into a folder being removed or into the next one.
    void shut_down() {
        app_.reset();
        state_.reset();
        shortcuts_.reset();
        std::weak_ptr<StoreService> stores = platform_.stores;
        platform_ = {};
        ASSERT_TRUE(stores.expired()) << "the store service outlives its platform";
    }

    App& app() { return *app_; }
    HeadlessDesktop& desktop() { return *platform_.desktop; }
    Faults& faults() { return *platform_.faults; }
    AppState& state() { return *state_; }
    RecordingShortcuts& shortcuts() { return *shortcuts_; }

    Store& store(const char* name) { return **app_->stores().open(name); }
    void set_setting(const std::string& key, Json value) { store(kSettingsStore).set(key, value); }

    // A window as the tests need one: undecorated, at a position and physical size.
    void add_window(const std::string& label, PhysicalPosition position, PhysicalSize size,
                    bool visible = true) {
        WindowAttributes attributes;
        attributes.label = label;
        attributes.decorations = false;
        attributes.visible = visible;
        attributes.focused = false;
        ASSERT_TRUE(desktop().create_window(attributes));
        ASSERT_TRUE(desktop().set_outer_position(label, position));
        ASSERT_TRUE(desktop().set_inner_size(label, size));
    }

    void start_phase() {
        auto lifecycle = state_->lifecycle.lock();
        (*lifecycle)->phase_active = true;
    }

    template <class T>
    static void make_unusable(Locked<T>& locked) {
        testing::make_unusable(locked);
    }

    std::optional<TempDir> folder_;
    std::filesystem::path root_;
    HeadlessPlatform platform_;
    std::shared_ptr<RecordingShortcuts> shortcuts_;
    std::unique_ptr<App> app_;
    std::shared_ptr<AppState> state_;
};

inline Monitor make_monitor(std::string name, PhysicalPosition position, PhysicalSize size,
                            PhysicalPosition work_position, PhysicalSize work_size, double scale) {
    return Monitor{std::move(name), position, size, work_position, work_size, scale};
}

}  // namespace vt::testing

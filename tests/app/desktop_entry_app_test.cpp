// The installed program known to the desktop: `cmake --install` into a folder of the
// test's own, one start of the installed program, then its launcher entry, icons and
// window class as a desktop reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/app_harness.h"
#include "tests/support/files.h"

namespace vt::app_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vt::testing::read_file;

constexpr const char* kEntryName = "com.vantorelk.app.desktop";

// The value of `key` in the entry's main group; empty when it has none.
std::string entry_value(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    bool in_main_group = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
        } else if (in_main_group && line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

// The width of a PNG file from its header; 0 for anything else.
uint32_t png_width(const fs::path& file) {
    const std::string bytes = read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) {
        return 0;
    }
    uint32_t width = 0;
    for (size_t i = 16; i < 20; ++i) {
        width = (width << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return width;
}

// What desktop-file-validate says of an entry: nothing when it is valid.
CommandResult validate(const fs::path& entry) {
    return run({"sh", "-c", "desktop-file-validate \"$0\" 2>&1", entry.string()});
}

void expect_icons(const fs::path& theme) {
    for (int side : {32, 48, 64, 128, 256}) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        EXPECT_EQ(png_width(theme / size / "apps/com.vantorelk.app.png"), uint32_t(side))
            << theme / size;
    }
    EXPECT_THAT(read_file(theme / "scalable/apps/com.vantorelk.app.svg"), HasSubstr("<svg"));
}

class InstalledApp : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY("desktop-file-validate", "gtk-launch");
        install_ = app_.root() / "opt" / "vantorelk";
        auto installed =
            run({VT_CMAKE_COMMAND, "--install", VT_BUILD_DIR, "--prefix", install_.string()});
        ASSERT_EQ(installed.status, 0) << installed.output;
        app_.set_program(install_ / "bin/vantorelk");
    }

    fs::path data_home() const { return app_.root() / "data"; }
    fs::path user_entry() const { return data_home() / "applications" / kEntryName; }

    AppProcess app_;
    fs::path install_;
};

TEST_F(InstalledApp, ItsEntryAndIconsAreKnownAfterOneStartAndTheEntryStartsIt) {
    const fs::path installed_entry = install_ / "share/applications" / kEntryName;
    EXPECT_EQ(validate(installed_entry).output, "");
    const std::string program = (install_ / "bin/vantorelk").string();
    EXPECT_EQ(entry_value(read_file(installed_entry), "Exec"), program);
    expect_icons(install_ / "share/icons/hicolor");

    move_pointer(400, 300);
    app_.start();
    ASSERT_TRUE(app_.wait_for_frame("shelf-0", placed_at_pointer(400, 300, 340, 260)))
        << app_.log();
    ASSERT_TRUE(wait_until([&] { return fs::exists(user_entry()); })) << app_.log();
    const std::string entry = read_file(user_entry());
    EXPECT_EQ(validate(user_entry()).output, "");
    EXPECT_EQ(entry_value(entry, "Exec"), program);
    EXPECT_EQ(entry_value(entry, "Icon"), "com.vantorelk.app");
    expect_icons(data_home() / "icons/hicolor");

    // The desktop's launcher starts the entry: a second launch, which hands over to the
    // running one, and that shows its shelf at the pointer.
    move_pointer(700, 500);
    auto launched = run({"env", "-u", "XDG_RUNTIME_DIR",
                         std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus, "NO_AT_BRIDGE=1",
                         "XDG_DATA_HOME=" + data_home().string(),
                         "XDG_CONFIG_HOME=" + (app_.root() / "config").string(),
                         "XDG_CACHE_HOME=" + (app_.root() / "cache").string(), "sh", "-c",
                         "gtk-launch com.vantorelk.app >/dev/null 2>&1"});
    EXPECT_EQ(launched.status, 0);
    EXPECT_TRUE(app_.wait_for_frame("shelf-0", placed_at_pointer(700, 500, 340, 260)))
        << app_.log();
    EXPECT_EQ(app_.windows().size(), 1u);
    EXPECT_TRUE(app_.running());

    // Every window carries the class the entry names, the settings window too.
    app_.choose_tray_item("settings");
    ASSERT_TRUE(wait_until([&] { return app_.window("settings").has_value(); })) << app_.log();
    const std::string wm_class = entry_value(entry, "StartupWMClass");
    ASSERT_FALSE(wm_class.empty());
    for (const std::string label : {"shelf-0", "settings"}) {
        auto window = app_.window(label);
        ASSERT_TRUE(window.has_value()) << label;
        EXPECT_EQ(run({"xprop", "-id", window->id, "WM_CLASS"}).output,
                  "WM_CLASS(STRING) = \"" + wm_class + "\", \"" + wm_class + "\"\n")
            << label;
    }

    app_.choose_tray_item("quit");
    EXPECT_EQ(app_.wait_exit(), 0) << app_.log();
}

TEST(BuildFolderApp, AStartFromTheBuildFolderWritesNoLauncherEntry) {
    SKIP_WITHOUT_DISPLAY();
    AppProcess app;
    app.start();
    app.choose_tray_item("show");
    ASSERT_TRUE(wait_until([&] { return app.window("shelf-0").has_value(); })) << app.log();
    app.choose_tray_item("quit");
    EXPECT_EQ(app.wait_exit(), 0) << app.log();
    EXPECT_FALSE(fs::exists(app.root() / "data/applications"));
    EXPECT_FALSE(fs::exists(app.root() / "data/icons"));
}

}  // namespace
}  // namespace vt::app_test

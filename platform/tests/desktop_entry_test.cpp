/*
 * Tests make_installation_known, which copies an installation's launcher entry and its own icons
 * into a user data folder and answers true only when it wrote something, and desktop_exec_value,
 * which spells a program path for an Exec line. The fixture builds an installation inside a
 * temporary folder: the program under its install path, a marker file holding the application id,
 * the entry and icons. Parameterized cases each break one of those conditions and expect nothing
 * at all to be written.
 */
#include "platform/common/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "platform/common/install_folder.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using vt::testing::read_file;

// The application id: the marker's content and the base name of the entry and every icon that
// counts as ours.
constexpr const char* kId = "com.vantorelk.app";
// Two Exec lines: the expected outputs show only the main group's is rewritten, while the action's
// keeps "somewhere else".
constexpr const char* kTemplate =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Vantorelk\n"
    "Exec=/opt/vantorelk/bin/vantorelk\n"
    "Icon=com.vantorelk.app\n"
    "\n"
    "[Desktop Action new]\n"
    "Exec=somewhere else\n";

// Creates missing parent folders; binary mode keeps "\n" byte for byte so file contents compare
// exactly.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Gives 0 when stat fails; an unchanged inode shows a file was left alone rather than written
// again.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// An installation as `cmake --install` makes one, and the user's data folder.
class DesktopEntryTest : public ::testing::Test {
  protected:
    void SetUp() override { make_installation(folder_); }

    // The marker holds the id plus a newline; the 48x48 icon carries another name, so the copy
    // must pick icons by the id and skip it.
    void make_installation(const fs::path& folder) {
        write(folder / kInstalledProgram, "#!/bin/sh\n");
        fs::permissions(folder / kInstalledProgram, fs::perms::owner_all);
        write(folder / kInstallMarkerName, std::string(kId) + "\n");
        write(installed_desktop_entry(folder, kId), kTemplate);
        write(folder / "share/icons/hicolor/32x32/apps/com.vantorelk.app.png", "png 32");
        write(folder / "share/icons/hicolor/256x256/apps/com.vantorelk.app.png", "png 256");
        write(folder / "share/icons/hicolor/scalable/apps/com.vantorelk.app.svg", "<svg/>");
        write(folder / "share/icons/hicolor/48x48/apps/other.app.png", "not ours");
    }

    fs::path program() const { return folder_ / kInstalledProgram; }
    fs::path user_entry() const { return data_ / "applications/com.vantorelk.app.desktop"; }
    fs::path user_icon(const std::string& size, const std::string& extension = ".png") const {
        return data_ / "icons/hicolor" / size / "apps" / (std::string(kId) + extension);
    }
    // Replaces the first occurrence of the installed path, which is the main group's Exec, since
    // the action's line does not contain it.
    static std::string entry_naming(const std::string& exec) {
        std::string entry = kTemplate;
        entry.replace(entry.find("/opt/vantorelk/bin/vantorelk"),
                      std::string("/opt/vantorelk/bin/vantorelk").size(), exec);
        return entry;
    }

    vt::testing::TempDir temp_;
    // The installation and the data folder live side by side in the temporary folder, so the data
    // folder starts out absent.
    fs::path folder_ = temp_ / "apps/vantorelk";
    fs::path data_ = temp_ / "data";
};

// A first run writes and answers true; the entry must end up with mode 0644.
TEST_F(DesktopEntryTest, AnInstalledCopyAddsItsEntryNamingItselfAndItsIcons) {
    auto made = make_installation_known(program(), kId, data_);
    ASSERT_TRUE(made.has_value()) << made.error().text;
    EXPECT_TRUE(*made);
    // Only the main group's Exec names the program; the rest is the installation's entry.
    EXPECT_EQ(read_file(user_entry()), entry_naming(program().string()));
    EXPECT_EQ(read_file(user_icon("32x32")), "png 32");
    EXPECT_EQ(read_file(user_icon("256x256")), "png 256");
    EXPECT_EQ(read_file(user_icon("scalable", ".svg")), "<svg/>");
    EXPECT_FALSE(fs::exists(data_ / "icons/hicolor/48x48"));
    EXPECT_EQ(vt::testing::mode_of(user_entry()) & 0777, 0644u);
}

// The second run sees the entry already names this program and answers false: the user's added
// line and the removed icon both stay, and the same inode shows the entry was not even rewritten
// in place.
TEST_F(DesktopEntryTest, LaterStartsOfTheSameInstallationWriteNothing) {
    ASSERT_TRUE(make_installation_known(program(), kId, data_).value());
    // The user changed the entry (a menu editor hid it) and removed an icon: both kept.
    const std::string edited = entry_naming(program().string()) + "NoDisplay=true\n";
    write(user_entry(), edited);
    const ino_t entry_inode = inode_of(user_entry());
    fs::remove(user_icon("32x32"));

    EXPECT_FALSE(make_installation_known(program(), kId, data_).value());
    EXPECT_EQ(read_file(user_entry()), edited);
    EXPECT_EQ(inode_of(user_entry()), entry_inode);
    EXPECT_FALSE(fs::exists(user_icon("32x32")));
}

// After the move the entry names an old path, so the run rewrites it and copies the icons again,
// which the new 32x32 content proves.
TEST_F(DesktopEntryTest, AMovedInstallationRewritesTheEntryAndIcons) {
    ASSERT_TRUE(make_installation_known(program(), kId, data_).value());
    const fs::path moved = temp_ / "other place/vantorelk";
    fs::create_directories(moved.parent_path());
    fs::rename(folder_, moved);
    write(moved / "share/icons/hicolor/32x32/apps/com.vantorelk.app.png", "new png 32");

    EXPECT_TRUE(make_installation_known(moved / kInstalledProgram, kId, data_).value());
    // The path holds a space: quoted as the format asks.
    EXPECT_EQ(read_file(user_entry()),
              entry_naming("\"" + (moved / kInstalledProgram).string() + "\""));
    EXPECT_EQ(read_file(user_icon("32x32")), "new png 32");
}

// `arrange` changes the installation in `folder` and returns the path the program is taken to run
// from.
struct NotInstalledCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> arrange;  // answers the program run
};

// Lets gtest print a case by its name, since the function member cannot be printed.
void PrintTo(const NotInstalledCase& c, std::ostream* os) {
    *os << c.name;
}

class DesktopEntryNotInstalledTest : public DesktopEntryTest,
                                     public ::testing::WithParamInterface<NotInstalledCase> {};

// Not an installation is not an error: the result succeeds with false, and the data folder is
// never created.
TEST_P(DesktopEntryNotInstalledTest, WritesNothing) {
    const fs::path run = GetParam().arrange(folder_);
    auto made = make_installation_known(run, kId, data_);
    ASSERT_TRUE(made.has_value()) << made.error().text;
    EXPECT_FALSE(*made);
    EXPECT_FALSE(fs::exists(data_));
}

// Each case removes one condition: the program under bin, the marker, the marker naming this id,
// the program being the installed one, and the launcher entry.
INSTANTIATE_TEST_SUITE_P(Starts, DesktopEntryNotInstalledTest,
                         ::testing::Values(
                             // A build folder: the program and the marker side by side, no "bin".
                             NotInstalledCase{"build_folder",
                                              [](const fs::path& folder) {
                                                  // A build folder: the marker sits next to a program
                                                  // that is not under bin.
                                                  write(folder / "vantorelk", "#!/bin/sh\n");
                                                  fs::permissions(folder / "vantorelk",
                                                                  fs::perms::owner_all);
                                                  return folder / "vantorelk";
                                              }},
                             NotInstalledCase{"no_marker",
                                              [](const fs::path& folder) {
                                                  fs::remove(folder / kInstallMarkerName);
                                                  return folder / kInstalledProgram;
                                              }},
                             NotInstalledCase{"another_application",
                                              [](const fs::path& folder) {
                                                  write(folder / kInstallMarkerName,
                                                        "org.example.other\n");
                                                  return folder / kInstalledProgram;
                                              }},
                             NotInstalledCase{"another_program_in_bin",
                                              [](const fs::path& folder) {
                                                  // Under bin but not the installed program, so the
                                                  // marker alone does not qualify it.
                                                  write(folder / "bin/helper", "#!/bin/sh\n");
                                                  return folder / "bin/helper";
                                              }},
                             NotInstalledCase{"no_launcher_entry",
                                              [](const fs::path& folder) {
                                                  fs::remove(installed_desktop_entry(folder, kId));
                                                  return folder / kInstalledProgram;
                                              }}),
                         [](const auto& info) { return vt::testing::sanitized(info.param.name); });

// A plain path is kept; a space brings double quotes; each % is doubled; inside quotes the
// backslash that escapes $ or " is itself doubled, so the file holds two backslashes before each.
TEST(DesktopExecValue, QuotesAndEscapesAsTheFormatAsks) {
    struct Case {
        const char* program;
        const char* exec;
    };
    for (const Case& c : {
             Case{"/opt/vantorelk/bin/vantorelk", "/opt/vantorelk/bin/vantorelk"},
             Case{"/home/a b/bin/vantorelk", "\"/home/a b/bin/vantorelk\""},
             Case{"/opt/50%/bin/vantorelk", "/opt/50%%/bin/vantorelk"},
             Case{"/opt/$x \"y\"/bin/vantorelk", "\"/opt/\\\\$x \\\\\"y\\\\\"/bin/vantorelk\""},
         }) {
        EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
    }
}

}  // namespace
}  // namespace vt

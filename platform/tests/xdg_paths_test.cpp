/*
 * Tests how XdgPaths picks the app data, temporary and home folders from environment variables,
 * with fixed fallbacks, and that folders passed to its constructor win over the environment. The
 * fixture changes variables only through set(), which remembers each one's first value so TearDown
 * can put the process environment back for later tests. Each test builds its XdgPaths before
 * setting variables, so the expectations require the paths to be read again on every call.
 */
#include "platform/common/xdg_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vt {
namespace {

// Sets the variables for one test and puts the old values back afterwards.
class EnvironmentTest : public ::testing::Test {
  protected:
    // Puts back every variable the test touched: the saved value is set again, and a variable that
    // was absent before is unset.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, std::optional<std::string> value) {
        // Only the first set() of a name saves it, so a second set() in the same test does not
        // save the test's own value as the original.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    // A nullopt entry means the variable was unset before the test.
    std::map<std::string, std::optional<std::string>> saved_;
};

constexpr const char* kId = "com.vantorelk.app";

TEST_F(EnvironmentTest, DataFolderFollowsXdgDataHomeElseLocalShare) {
    XdgPaths paths(kId);
    set("HOME", "/home/someone");
    set("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(paths.app_data_dir().value(), "/data/home/com.vantorelk.app");
    set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(paths.app_data_dir().value(), "/home/someone/.local/share/com.vantorelk.app");
    set("XDG_DATA_HOME", "");
    // An empty value falls back just as an unset one does.
    EXPECT_EQ(paths.app_data_dir().value(), "/home/someone/.local/share/com.vantorelk.app");
    set("XDG_DATA_HOME", "relative/data");  // not an absolute path: ignored
    EXPECT_EQ(paths.app_data_dir().value(), "/home/someone/.local/share/com.vantorelk.app");
}

TEST_F(EnvironmentTest, TempFolderIsTmpdirElseCacheHomeElseDotCache) {
    XdgPaths paths(kId);
    set("HOME", "/home/someone");
    set("TMPDIR", "/scratch");
    set("XDG_CACHE_HOME", "/cache/home");
    EXPECT_EQ(paths.user_temp_dir().value(), "/scratch");
    set("TMPDIR", std::nullopt);
    EXPECT_EQ(paths.user_temp_dir().value(), "/cache/home");
    set("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(paths.user_temp_dir().value(), "/home/someone/.cache");
}

TEST_F(EnvironmentTest, HomeFallsBackToThePasswordDatabase) {
    XdgPaths paths(kId);
    set("HOME", std::nullopt);
    set("XDG_DATA_HOME", std::nullopt);
    // The expected home is the password entry for the real user id, so the test stops here when
    // that user has no entry.
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(paths.home_dir().value(), entry->pw_dir);
    EXPECT_EQ(paths.app_data_dir().value(),
              std::filesystem::path(entry->pw_dir) / ".local/share/com.vantorelk.app");
}

TEST_F(EnvironmentTest, OverridesWinOverTheEnvironment) {
    // Given folders are used exactly as passed, without the id appended.
    XdgPaths paths(kId, "/given/data", "/given/temp");
    set("XDG_DATA_HOME", "/data/home");
    set("TMPDIR", "/scratch");
    EXPECT_EQ(paths.app_data_dir().value(), "/given/data");
    EXPECT_EQ(paths.user_temp_dir().value(), "/given/temp");
}

}  // namespace
}  // namespace vt

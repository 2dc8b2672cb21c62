/*
 * Tests the install-folder functions against a real installation of version 0.3.0, made fresh in a
 * temporary folder for each test. replace_install_folder must swap in a valid archive and keep the
 * old tree until remove_previous_install_folder is called. It must refuse unsafe, incomplete or
 * damaged archives, leaving the folder equal to its snapshot with nothing left beside it.
 * check_install_folder_replaceable must find any folder the user may not change before anything is
 * touched. find_install_folder must accept only a marked folder above bin. Permission cases run in
 * forked children, which drop to uid 65534 when the tests run as root.
 */
#include "platform/common/install_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/tests/helpers/install_archive.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

using testing::ArchiveEntry;
using testing::installation_entries;
using testing::make_tar_gz;
using testing::snapshot;
using testing::write_installation;

// The installation and every archive carry this identifier in their marker, except the case that
// deliberately puts another application's marker in the archive.
constexpr const char* kIdentifier = "com.vantorelk.app";

class InstallFolder : public ::testing::Test {
  protected:
    // before_ records the fresh installation, so any change to a byte, a mode or a link target
    // fails a comparison with it.
    void SetUp() override {
        folder_ = temp_.path() / "vantorelk";
        write_installation(folder_, kIdentifier, "0.3.0");
        before_ = snapshot(folder_);
    }
    // Only the installation itself is left beside it: no staging folder stays behind.
    void expect_nothing_beside() {
        // Lists only the immediate entries of the temporary folder. Any name other than the
        // installation, such as a staging or escaped entry, fails the check.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"vantorelk"});
    }
    testing::TempDir temp_;
    std::filesystem::path folder_;
    std::map<std::string, std::string> before_;
};

TEST_F(InstallFolder, SwapsInTheNewInstallation) {
    auto entries = installation_entries(kIdentifier, "0.4.0");
    // A relative symbolic link and a hard link that both stay inside the tree must pass the checks
    // and be installed.
    entries.push_back({.path = "share/current", .link = "version.txt"});
    entries.push_back({.path = "share/again.txt", .hardlink = "share/version.txt"});
    auto replaced = replace_install_folder(folder_, make_tar_gz(entries), kIdentifier);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
    auto after = snapshot(folder_);
    EXPECT_NE(after, before_);
    // A snapshot value is "mode:content", so the text after the first colon is the file's content.
    EXPECT_EQ(after["share/version.txt"].substr(after["share/version.txt"].find(':') + 1),
              "0.4.0\n");
    EXPECT_EQ(std::filesystem::read_symlink(folder_ / "share/current"), "version.txt");
    EXPECT_TRUE(check_install_folder(folder_, kIdentifier).has_value());
    // The old version is kept, whole, until the new one has started.
    EXPECT_EQ(snapshot(previous_install_folder(folder_)), before_);
    ASSERT_TRUE(remove_previous_install_folder(folder_).has_value());
    expect_nothing_beside();
    // A second update finds nothing left over and keeps its own old version.
    auto again = replace_install_folder(
        folder_, make_tar_gz(installation_entries(kIdentifier, "0.5.0")), kIdentifier);
    ASSERT_TRUE(again.has_value()) << again.error().text;
    // After the second update, the previous copy is the 0.4.0 tree, so it is compared with after
    // and not with before_.
    EXPECT_EQ(snapshot(previous_install_folder(folder_)), after);
}

TEST_F(InstallFolder, AnUnsafeOrIncompleteArchiveLeavesTheInstallationAsItWas) {
    auto complete = installation_entries(kIdentifier, "0.4.0");
    // The three builders each start from a copy of complete, so every case differs from a valid
    // installation only in the entries it names.
    auto with = [&](ArchiveEntry extra) {
        auto entries = complete;
        entries.push_back(std::move(extra));
        return make_tar_gz(entries);
    };
    auto with_all = [&](std::vector<ArchiveEntry> extra) {
        auto entries = complete;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_tar_gz(entries);
    };
    auto without = [&](const std::string& path) {
        auto entries = complete;
        std::erase_if(entries, [&](const ArchiveEntry& entry) { return entry.path == path; });
        return make_tar_gz(entries);
    };
    struct Case {
        const char* name;
        std::string archive;
        std::string error_start;
    };
    // error_start is compared as a prefix of the error text. In the chain case, sub/up resolves to
    // the root, so sub/up/up2 is an entry placed inside a link. For the damaged archive, any error
    // starting with "the update " is accepted.
    const Case cases[] = {
        {"a path climbing out", with({.path = "../escaped", .content = "x"}),
         "the update archive holds an unsafe path"},
        {"a path climbing out from inside", with({.path = "bin/../../escaped", .content = "x"}),
         "the update archive holds an unsafe path"},
        {"an absolute path", with({.path = "/tmp/vt-escaped", .content = "x"}),
         "the update archive holds an unsafe path"},
        {"an absolute symbolic link", with({.path = "share/passwd", .link = "/etc/passwd"}),
         "the update archive holds a link leading outside"},
        {"a relative link leading outside", with({.path = "share/up", .link = "../../.."}),
         "the update archive holds a link leading outside"},
        {"a hard link to outside", with({.path = "share/hard", .hardlink = "/etc/passwd"}),
         "the update archive holds a link leading outside"},
        // Each link alone stays inside; followed through each other they climb out.
        {"a chain of links climbing out",
         with_all({{.path = "sub", .directory = true},
                   {.path = "sub/up", .link = ".."},
                   {.path = "sub/up/up2", .link = ".."},
                   {.path = "sub/up/up2/chain.txt", .content = "x"}}),
         "the update archive holds an entry inside a link: sub/up/up2"},
        {"a link climbing through a later link",
         with_all({{.path = "share/x", .link = "deep/../.."}, {.path = "share/deep", .link = "."}}),
         "the update archive holds a link leading outside: share/deep"},
        {"a link climbing through an earlier link",
         with_all({{.path = "share/here", .link = ".."}, {.path = "top", .link = "share/here/.."}}),
         "the update archive holds a link leading outside: top"},
        {"links in a loop", with_all({{.path = "a", .link = "b"}, {.path = "b", .link = "a"}}),
         "the update archive holds a link leading outside: b"},
        {"a hard link to a symbolic link that then climbs out",
         with_all({{.path = "share/deeper", .directory = true},
                   {.path = "share/deeper/up", .link = "../.."},
                   {.path = "hop", .hardlink = "share/deeper/up"}}),
         "the update archive holds a link leading outside: hop"},
        {"a file written through a link to a folder",
         with_all({{.path = "lib", .link = "share"}, {.path = "lib/extra.txt", .content = "x"}}),
         "the update archive holds an entry inside a link: lib/extra.txt"},
        {"no marker", without(kInstallMarkerName), "the update is not a complete installation"},
        {"another application's marker",
         with({.path = kInstallMarkerName, .content = "org.example.other\n"}),
         "the update is not a complete installation"},
        {"no program", without("bin/vantorelk"), "the update is not a complete installation"},
        {"a program that cannot run", with({.path = "bin/vantorelk", .content = "x", .mode = 0644}),
         "the update is not a complete installation"},
        {"not an archive", "plain text, not gzip", "the update is not a tar.gz archive"},
        {"a cut-off archive", make_tar_gz(complete).substr(0, 60),
         "the update is not a tar.gz archive"},
        {"a damaged archive", make_tar_gz(complete).substr(0, 200), "the update "},
    };
    // All cases run against the same installation. After each refusal, the folder must still equal
    // before_ and nothing may stay beside it, otherwise the later cases would start from a changed
    // tree.
    for (const Case& c : cases) {
        auto replaced = replace_install_folder(folder_, c.archive, kIdentifier);
        ASSERT_FALSE(replaced.has_value()) << c.name;
        EXPECT_EQ(replaced.error().text.substr(0, c.error_start.size()), c.error_start)
            << c.name << ": " << replaced.error().text;
        EXPECT_EQ(snapshot(folder_), before_) << c.name;
        expect_nothing_beside();
    }
    // Shows that the absolute-path entry was never written to its absolute location.
    EXPECT_FALSE(std::filesystem::exists("/tmp/vt-escaped"));
}

TEST_F(InstallFolder, AStagingFolderThatCannotBeCreatedFailsCleanly) {
    // Run unprivileged in a folder it may not write: the staging folder cannot be made.
    std::filesystem::permissions(temp_.path(), std::filesystem::perms(0755));
    std::string archive = make_tar_gz(installation_entries(kIdentifier, "0.4.0"));
    const bool root = ::geteuid() == 0;
    if (!root) {
        std::filesystem::permissions(temp_.path(), std::filesystem::perms(0555));
    }
    // The uid change cannot be undone, so it happens only in the child. The child reports through
    // its exit status: 0 for the expected refusal, 1 for any other result, 3 when the user could
    // not be changed.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        auto replaced = replace_install_folder(folder_, archive, kIdentifier);
        bool expected = !replaced.has_value() &&
                        replaced.error().text.starts_with("could not create the staging folder");
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Write permission is restored before the assertions, so the temporary folder can still be
    // cleaned up when one of them fails.
    std::filesystem::permissions(temp_.path(), std::filesystem::perms(0700));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(snapshot(folder_), before_);
    expect_nothing_beside();
}

// Whether `check` holds when run as an unprivileged user ("nobody" when the tests run as
// root, who may change anything).
bool holds_unprivileged(const std::function<bool()>& check) {
    // Only the exit status returns to the parent, so check must report through its result alone. A
    // failed setuid (status 3), a result of false, or a crash all count as false.
    pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The user owns the parent, but not the installation or a folder inside it: the swap
// would succeed and leave the old copy for good, so the update is refused beforehand.
TEST_F(InstallFolder, AFolderTheUserCannotEmptyIsFoundBeforeAnyChange) {
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    // The user's own entries: "nobody"'s when root runs the tests.
    auto own = [&](const fs::path& path, fs::perms mode) {
        fs::permissions(path, mode);
        if (root) {
            EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
    };
    // Entries of someone else: root's (read-only for the user when the tests are not root).
    auto foreign = [&](const fs::path& path) {
        if (root) {
            EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
            fs::permissions(path, fs::perms(0755));
        } else {
            fs::permissions(path, fs::perms(0555));
        }
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // The expected message names the installation first, then the entry the user may not
        // change.
        std::string error;  // empty: replaceable
    };
    const fs::path parent = temp_.path();
    const Case cases[] = {
        {"everything the user's", [] {}, ""},
        {"the installation someone else's", [&] { foreign(folder_); },
         folder_.string() + " cannot be replaced by an update: this user may not change " +
             folder_.string() + "; install the new version by hand"},
        {"a folder inside someone else's", [&] { foreign(folder_ / "share"); },
         folder_.string() + " cannot be replaced by an update: this user may not change " +
             (folder_ / "share").string() + "; install the new version by hand"},
        {"the parent someone else's", [&] { foreign(parent); },
         folder_.string() + " cannot be replaced by an update: this user may not change " +
             parent.string() + "; install the new version by hand"},
    };
    // Each case first resets the four paths to the user's ownership at 0755, so no earlier arrange
    // carries over into the next case.
    for (const Case& c : cases) {
        for (const fs::path& path : {parent, folder_, folder_ / "bin", folder_ / "share"}) {
            own(path, fs::perms(0755));
        }
        c.arrange();
        // On a mismatch, the child prints the case name and what it got to standard error, since
        // the parent only sees the exit status.
        const bool replaceable = holds_unprivileged([&] {
            auto checked = check_install_folder_replaceable(folder_);
            if (c.error.empty()) {
                return checked.has_value();
            }
            if (checked.has_value() || checked.error().text != c.error) {
                std::fprintf(stderr, "%s: %s\n", c.name,
                             checked ? "replaceable" : checked.error().text.c_str());
                return false;
            }
            return true;
        });
        EXPECT_TRUE(replaceable) << c.name;
    }
    for (const fs::path& path : {parent, folder_, folder_ / "bin", folder_ / "share"}) {
        fs::permissions(path, fs::perms(0755));
    }
    // With the modes back at 0755, the tree must equal before_, which shows the check itself
    // changed nothing.
    EXPECT_EQ(snapshot(folder_), before_);
}

TEST_F(InstallFolder, FindsTheFolderOnlyAboveAnInstalledProgram) {
    // From folder/bin/vantorelk, the installation is the folder above bin, and it carries the
    // marker.
    auto found = find_install_folder(folder_ / "bin/vantorelk", kIdentifier);
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, folder_);
    // A build folder: no "bin", no marker.
    auto build = find_install_folder(temp_.path() / "build/vantorelk", kIdentifier);
    ASSERT_FALSE(build.has_value());
    EXPECT_TRUE(
        build.error().text.starts_with("Vantorelk is not running from an installation folder"))
        << build.error().text;
    // A shared prefix is never taken for an installation folder.
    auto shared = find_install_folder("/usr/local/bin/vantorelk", kIdentifier);
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(
        shared.error().text.starts_with("Vantorelk is installed in the shared folder /usr/local"))
        << shared.error().text;
    // Without the marker, the same program path no longer identifies an installation.
    std::filesystem::remove(folder_ / kInstallMarkerName);
    EXPECT_FALSE(find_install_folder(folder_ / "bin/vantorelk", kIdentifier).has_value());
}

}  // namespace
}  // namespace vt

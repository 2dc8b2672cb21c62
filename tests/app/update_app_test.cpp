// The real application updating itself from a signed feed on this machine: an HTTPS server
// on 127.0.0.1 whose authority is made now, a newer installation packed and signed by
// scripts/release.sh with a minisign key made now; checked from the tray, accepted in the
// dialog, installed through the windows' shutdown, swapped in and restarted into the new
// program.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/common/install_folder.h"
#include "platform/common/minisign.h"
#include "platform/common/signed_updater.h"
#include "platform/tests/helpers/https_server.h"
#include "platform/tests/helpers/install_archive.h"
#include "tests/app/app_harness.h"
#include "tests/support/files.h"

namespace vt::app_test {
namespace {

namespace fs = std::filesystem;
using vt::testing::read_file;

constexpr const char* kIdentifier = "com.vantorelk.app";

class SignedUpdateApp : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY("xdotool", "minisign");
        base_ = app_.root() / "update";
        server_ = std::make_unique<vt::testing::TestHttpsServer>(base_ / "server",
                                                                 VT_HTTPS_SERVER_SCRIPT);
        ASSERT_TRUE(server_->started());
        install_ = base_ / "opt" / "vantorelk";
        marker_ = base_ / "started.txt";
        fs::create_directories(install_ / "bin");
        fs::copy_file(VT_UPDATE_APP_PATH, install_ / "bin/vantorelk");
        std::ofstream(install_ / kInstallMarkerName) << kIdentifier << "\n";
        ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (base_ / "release.pub").string(), "-s",
                       (base_ / "release.key").string()})
                      .status,
                  0);
        std::ofstream(install_ / "update-test.json") << settings("0.3.0");
    }

    // The base64 text of the public key file, as the "updater" section holds it.
    std::string configured_public_key() const {
        return encode_base64(read_file(base_ / "release.pub"));
    }

    // Signs the archive (or packs the folder) as version `version` with the release script
    // and serves what it made: the archive, its signature and "latest.json".
    void release(const std::string& input_option, const fs::path& input,
                 const std::string& version) {
        auto made = run({"bash", VT_RELEASE_SCRIPT, "--key", (base_ / "release.key").string(),
                         "--url", server_->url(""), "--out", server_->site().string(), input_option,
                         input.string(), "--version", version});
        ASSERT_EQ(made.status, 0) << made.output;
        archive_name_ = fs::path(made.output.substr(0, made.output.find('\n'))).filename();
    }

    std::string settings(const std::string& version) const {
        return Json{{"version", version},
                    {"endpoint", server_->url("latest.json")},
                    {"pubkey", configured_public_key()},
                    {"ca_file", server_->trusted_ca().string()},
                    {"marker", marker_.string()}}
            .dump();
    }

    // A newer installation of the same program, released as a user would. `extra`: one
    // more entry, by its path in the archive (then packed here: tar keeps no "../" name).
    void publish(const std::string& version, const std::string& extra = "") {
        if (extra.empty()) {
            fs::path folder = base_ / ("release-" + version);
            fs::remove_all(folder);
            fs::create_directories(folder / "bin");
            fs::copy_file(VT_UPDATE_APP_PATH, folder / "bin/vantorelk");
            std::ofstream(folder / kInstallMarkerName) << kIdentifier << "\n";
            std::ofstream(folder / "update-test.json") << settings(version);
            release("--folder", folder, version);
            return;
        }
        std::vector<vt::testing::ArchiveEntry> entries = {
            {.path = "bin", .directory = true},
            {.path = "bin/vantorelk", .content = read_file(VT_UPDATE_APP_PATH), .mode = 0755},
            {.path = kInstallMarkerName, .content = std::string(kIdentifier) + "\n"},
            {.path = "update-test.json", .content = settings(version)},
            {.path = extra, .content = "planted"},
        };
        fs::path archive = base_ / "hostile.tar.gz";
        std::ofstream(archive, std::ios::binary) << vt::testing::make_tar_gz(entries);
        release("--archive", archive, version);
    }

    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install_.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(marker_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Presses the default button ("Install") of the dialog titled `title`.
    bool accept_dialog(const std::string& title) {
        std::string window;
        bool shown = wait_until([&] {
            auto found = run({"xdotool", "search", "--name", "^" + title + "$"});
            window = found.output.substr(0, found.output.find('\n'));
            return found.status == 0 && !window.empty();
        });
        if (!shown) {
            return false;
        }
        run({"xdotool", "windowfocus", "--sync", window});
        return run({"xdotool", "key", "--window", window, "Return"}).status == 0;
    }

    // The installed program started, until its first start is written.
    ::testing::AssertionResult start_installed() {
        app_.set_program(install_ / "bin/vantorelk");
        app_.start();
        if (!wait_until([&] { return starts().size() == 1; })) {
            return ::testing::AssertionFailure() << "the program never started\n" << app_.log();
        }
        return ::testing::AssertionSuccess();
    }

    // "Check for updates" chosen from the tray and the offer accepted.
    ::testing::AssertionResult accept_update() {
        app_.choose_tray_item("update");
        if (!accept_dialog("Update available")) {
            return ::testing::AssertionFailure() << "no update was offered\n" << app_.log();
        }
        return ::testing::AssertionSuccess();
    }

    // "New Shelf" chosen from the tray, until the shelf exists: the program is usable.
    ::testing::AssertionResult opens_a_shelf() {
        app_.choose_tray_item("new");
        if (!wait_until([&] { return app_.window("shelf-1").has_value(); })) {
            return ::testing::AssertionFailure() << "no new shelf opened\n" << app_.log();
        }
        return ::testing::AssertionSuccess();
    }

    AppProcess app_;
    fs::path base_;
    std::unique_ptr<vt::testing::TestHttpsServer> server_;
    fs::path install_;
    std::string archive_name_;
    fs::path marker_;
};

TEST_F(SignedUpdateApp, ChecksInstallsThroughTheWindowsAndRestartsIntoTheNewVersion) {
    publish("0.4.0");
    app_.write_store("settings.json", {{"persistShelves", true}});
    ASSERT_TRUE(start_installed());
    const pid_t pid = app_.pid();
    EXPECT_EQ(starts()[0],
              "0.3.0 " + (install_ / "bin/vantorelk").string() + " " + std::to_string(pid));
    // A shelf open on the screen takes part in the shutdown.
    ASSERT_TRUE(opens_a_shelf());

    ASSERT_TRUE(accept_update());

    // The same process, now the new program from the swapped folder.
    ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }, 60s)) << app_.log();
    EXPECT_EQ(starts()[1],
              "0.4.0 " + (install_ / "bin/vantorelk").string() + " " + std::to_string(pid));
    EXPECT_TRUE(app_.running());
    EXPECT_NE(read_file(install_ / "update-test.json").find("\"0.4.0\""), std::string::npos);
    // The old version, kept until the new one started, is gone.
    EXPECT_TRUE(wait_until([&] { return this->beside() == std::vector<std::string>{"vantorelk"}; }))
        << ::testing::PrintToString(this->beside());
    // The shelf's state was saved by the old program before it made way.
    auto saved = app_.read_store("shelves.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->dump().find("shelf-1"), std::string::npos) << saved->dump();
    app_.terminate();
}

// A new version that ends at once after the swap: the old one is put back and started
// again in its place, usable as before; the failed one waits beside it until that start.
TEST_F(SignedUpdateApp, ANewVersionThatExitsAtOnceBringsTheOldOneBack) {
    // The old program comes back as a process of the watch; this process reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::path folder = base_ / "release-broken";
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "bin/vantorelk") << "#!/bin/sh\nexit 3\n";
    fs::permissions(folder / "bin/vantorelk", fs::perms(0755));
    std::ofstream(folder / kInstallMarkerName) << kIdentifier << "\n";
    release("--folder", folder, "0.4.0");
    auto before = vt::testing::snapshot(install_);
    ASSERT_TRUE(start_installed());
    ASSERT_TRUE(accept_update());

    ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }, 60s)) << app_.log();
    const std::string second = starts()[1];
    EXPECT_TRUE(second.starts_with("0.3.0 " + (install_ / "bin/vantorelk").string() + " "))
        << second;
    app_.adopt(std::stoi(second.substr(second.rfind(' ') + 1)));
    EXPECT_EQ(vt::testing::snapshot(install_), before);
    // Usable again: the tray answers and the failed version is cleared away once started.
    EXPECT_TRUE(opens_a_shelf());
    EXPECT_TRUE(wait_until([&] { return beside() == std::vector<std::string>{"vantorelk"}; }))
        << ::testing::PrintToString(beside());
    app_.terminate();
    EXPECT_TRUE(app_.wait_exit().has_value());
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The archive trickles in at two bytes a second: nothing is shown while it comes, and the
// user can still quit.
TEST_F(SignedUpdateApp, AQuitWhileTheArchiveTricklesInEndsTheProgram) {
    publish("0.4.0");
    Json manifest = Json::parse(read_file(server_->site() / "latest.json"));
    Json& entry = manifest["platforms"][update_platform_key()];
    entry["url"] = server_->url("trickle/" + archive_name_);
    server_->put("latest.json", manifest.dump());
    ASSERT_TRUE(start_installed());
    ASSERT_TRUE(accept_update());
    // Well into the download (it would take hours), the user quits.
    std::this_thread::sleep_for(2s);
    EXPECT_NE(run({"xdotool", "search", "--name", "^Update$"}).status, 0);
    app_.choose_tray_item("quit");
    EXPECT_EQ(app_.wait_exit(), 0) << app_.log();
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(beside(), std::vector<std::string>{"vantorelk"});
}

// A feed answering with a value nested 10^5 deep, in its first member, its last, or inside
// its platforms: the start-up check writes why and the program goes on.
TEST_F(SignedUpdateApp, AHostileManifestIsALineAndTheProgramGoesOn) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string manifests[] = {
        R"({"extra": )" + deep + R"(, "version": "0.4.0", "platforms": {}})",
        R"({"version": "0.4.0", "platforms": {}, "extra": )" + deep + "}",
        R"({"version": "0.4.0", "platforms": {"linux-x": )" + deep + "}}",
    };
    const std::string line =
        "Could not check for updates: the release manifest is nested deeper than 64 levels\n";
    // The log grows over the starts: each start adds its own line.
    auto lines = [&] {
        std::string log = app_.log();
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos;
             at = log.find(line, at + 1)) {
            ++count;
        }
        return count;
    };
    app_.set_program(install_ / "bin/vantorelk");
    for (std::size_t i = 0; i < std::size(manifests); ++i) {
        server_->put("latest.json", manifests[i]);
        app_.start();
        ASSERT_TRUE(wait_until([&] { return lines() == i + 1; })) << app_.log();
        EXPECT_TRUE(opens_a_shelf());
        EXPECT_TRUE(app_.running());
        app_.terminate();
        app_.wait_exit();
    }
}

// A refused download, and an installation that fails once every window has saved: either
// way the "Update" dialog, the same folder, and the old program going on, usable again.
TEST_F(SignedUpdateApp, ARefusedUpdateLeavesTheOldVersionRunning) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"a bad signature",
         [&] {
             std::string archive = read_file(server_->site() / archive_name_);
             archive.back() ^= 0x01;
             server_->put(archive_name_, archive);
         }},
        {"an archive climbing out with ../", [&] { publish("0.4.0", "../planted"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("0.4.0");
        c.spoil();
        fs::remove(marker_);
        auto before = vt::testing::snapshot(install_);
        ASSERT_TRUE(start_installed());
        ASSERT_TRUE(accept_update());
        ASSERT_TRUE(wait_until([&] {
            return run({"xdotool", "search", "--name", "^Update$"}).status == 0;
        })) << app_.log();
        EXPECT_TRUE(app_.running());
        EXPECT_EQ(starts().size(), 1u);
        EXPECT_EQ(vt::testing::snapshot(install_), before);
        EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "planted"));
        // The lifecycle is free again: a new shelf opens.
        EXPECT_TRUE(opens_a_shelf());
        app_.terminate();
        app_.wait_exit();
        // Close the dialog left behind by this run.
        run({"sh", "-c", "xdotool search --name '^Update$' | xargs -r -n1 xdotool windowclose"});
    }
}

}  // namespace
}  // namespace vt::app_test

// The real application updating itself from a signed feed on this machine: an HTTPS server
// on 127.0.0.1 whose authority is made now, a newer installation signed with a key made
// now; checked from the tray, accepted in the dialog, installed through the windows'
// shutdown, swapped in and restarted into the new program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/common/install_folder.h"
#include "platform/common/minisign.h"
#include "platform/common/signed_updater.h"
#include "platform/tests/helpers/https_server.h"
#include "platform/tests/helpers/install_archive.h"
#include "platform/tests/helpers/minisign_keys.h"
#include "tests/app/app_harness.h"

namespace vt::app_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.vantorelk.app";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SignedUpdateApp : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY("xdotool");
        base_ = app_.root() / "update";
        server_ = std::make_unique<vt::testing::TestHttpsServer>(base_ / "server",
                                                                 VT_HTTPS_SERVER_SCRIPT);
        ASSERT_TRUE(server_->started());
        install_ = base_ / "opt" / "vantorelk";
        marker_ = base_ / "started.txt";
        fs::create_directories(install_ / "bin");
        fs::copy_file(VT_UPDATE_APP_PATH, install_ / "bin/vantorelk");
        std::ofstream(install_ / kInstallMarkerName) << kIdentifier << "\n";
        std::ofstream(install_ / "update-test.json") << settings("0.3.0");
    }

    std::string settings(const std::string& version) const {
        return Json{{"version", version},
                    {"endpoint", server_->url("latest.json")},
                    {"pubkey", signer_.configured_public_key()},
                    {"ca_file", server_->trusted_ca().string()},
                    {"marker", marker_.string()}}
            .dump();
    }

    // A newer installation of the same program, published with its signed manifest.
    // `extra`: one more file, by its path in the archive.
    void publish(const std::string& version, const std::string& extra = "") {
        std::vector<vt::testing::ArchiveEntry> entries = {
            {.path = "bin", .directory = true},
            {.path = "bin/vantorelk", .content = read_file(VT_UPDATE_APP_PATH), .mode = 0755},
            {.path = kInstallMarkerName, .content = std::string(kIdentifier) + "\n"},
            {.path = "update-test.json", .content = settings(version)},
        };
        if (!extra.empty()) {
            entries.push_back({.path = extra, .content = "planted"});
        }
        std::string archive = vt::testing::make_tar_gz(entries);
        std::string signature = signer_.sign(archive, "timestamp:1\tversion:" + version);
        server_->put("vantorelk.tar.gz", archive);
        Json manifest = {{"version", version},
                         {"platforms",
                          {{update_platform_key(),
                            {{"url", server_->url("vantorelk.tar.gz")},
                             {"signature", encode_base64(signature)}}}}}};
        server_->put("latest.json", manifest.dump());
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

    AppProcess app_;
    fs::path base_;
    std::unique_ptr<vt::testing::TestHttpsServer> server_;
    vt::testing::TestSigningKey signer_;
    fs::path install_;
    fs::path marker_;
};

TEST_F(SignedUpdateApp, ChecksInstallsThroughTheWindowsAndRestartsIntoTheNewVersion) {
    publish("0.4.0");
    app_.write_store("settings.json", {{"persistShelves", true}});
    app_.set_program(install_ / "bin/vantorelk");
    app_.start();
    ASSERT_TRUE(wait_until([&] { return starts().size() == 1; })) << app_.log();
    const pid_t pid = app_.pid();
    EXPECT_EQ(starts()[0],
              "0.3.0 " + (install_ / "bin/vantorelk").string() + " " + std::to_string(pid));
    // A shelf open on the screen takes part in the shutdown.
    app_.choose_tray_item("new");
    ASSERT_TRUE(wait_until([&] { return app_.window("shelf-1").has_value(); })) << app_.log();

    app_.choose_tray_item("update");
    ASSERT_TRUE(accept_dialog("Update available")) << app_.log();

    // The same process, now the new program from the swapped folder.
    ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }, 60s)) << app_.log();
    EXPECT_EQ(starts()[1],
              "0.4.0 " + (install_ / "bin/vantorelk").string() + " " + std::to_string(pid));
    EXPECT_TRUE(app_.running());
    EXPECT_NE(read_file(install_ / "update-test.json").find("\"0.4.0\""), std::string::npos);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(install_.parent_path())) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"vantorelk"});
    // The shelf's state was saved by the old program before it made way.
    auto saved = app_.read_store("shelves.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->dump().find("shelf-1"), std::string::npos) << saved->dump();
    app_.terminate();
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
             std::string archive = read_file(server_->site() / "vantorelk.tar.gz");
             archive.back() ^= 0x01;
             server_->put("vantorelk.tar.gz", archive);
         }},
        {"an archive climbing out with ../", [&] { publish("0.4.0", "../planted"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("0.4.0");
        c.spoil();
        fs::remove(marker_);
        auto before = vt::testing::snapshot(install_);
        app_.set_program(install_ / "bin/vantorelk");
        app_.start();
        ASSERT_TRUE(wait_until([&] { return starts().size() == 1; })) << app_.log();
        app_.choose_tray_item("update");
        ASSERT_TRUE(accept_dialog("Update available")) << app_.log();
        ASSERT_TRUE(wait_until([&] {
            return run({"xdotool", "search", "--name", "^Update$"}).status == 0;
        })) << app_.log();
        EXPECT_TRUE(app_.running());
        EXPECT_EQ(starts().size(), 1u);
        EXPECT_EQ(vt::testing::snapshot(install_), before);
        EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "planted"));
        // The lifecycle is free again: a new shelf opens.
        app_.choose_tray_item("new");
        EXPECT_TRUE(wait_until([&] { return app_.window("shelf-1").has_value(); })) << app_.log();
        app_.terminate();
        app_.wait_exit();
        // Close the dialog left behind by this run.
        run({"sh", "-c", "xdotool search --name '^Update$' | xargs -r -n1 xdotool windowclose"});
    }
}

}  // namespace
}  // namespace vt::app_test

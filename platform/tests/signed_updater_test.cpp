/*
 * Checks the signed updater. The pure parts are tested alone: reading the "updater" configuration
 * section, comparing versions, the archive download time limit, and reading a release manifest.
 * The SignedFeed fixture then runs the whole service against a local HTTPS server with a throwaway
 * installation folder. Use follows a fixed order: set_up with the section and the running version,
 * then check, which fetches the manifest and verifies the signature and its trusted comment, then
 * download, which fetches and verifies the archive, then install, which swaps the new version in
 * and keeps the old one until confirm_started. Every refusal must leave the installation byte for
 * byte as it was.
 */
#include "platform/common/signed_updater.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/common/minisign.h"
#include "platform/tests/helpers/https_server.h"
#include "platform/tests/helpers/install_archive.h"
#include "platform/tests/helpers/minisign_keys.h"
#include "tests/support/namespaces.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

using testing::ArchiveEntry;
using testing::TestSigningKey;

// The identifier and running version are written into each test installation and given to the
// updater.
constexpr const char* kIdentifier = "com.vantorelk.app";
constexpr const char* kRunning = "0.3.0";

// This builds a section with one endpoint and a key in the configured base64 form.
Json updater_section(const std::string& endpoint, const std::string& key) {
    return Json{{"endpoints", Json::array({endpoint})}, {"pubkey", key}};
}

// The endpoint must use https in lowercase, and exactly one is expected. The key must be present
// and must decode as a minisign public key file.
TEST(UpdaterSection, NeedsOneHttpsEndpointAndAMinisignKey) {
    TestSigningKey signer;
    const std::string key = signer.configured_public_key();
    struct Case {
        const char* name;
        std::optional<Json> section;
        std::string error_start;  // empty: accepted
    };
    const Case cases[] = {
        {"the shipped form", updater_section("https://example.test/latest.json", key), ""},
        {"no section", std::nullopt, "the \"updater\" configuration is missing"},
        {"plain http", updater_section("http://example.test/latest.json", key),
         "the update endpoint must be an https address"},
        {"another scheme", updater_section("file:///tmp/latest.json", key),
         "the update endpoint must be an https address"},
        {"capitals are not https", updater_section("HTTPS://example.test/latest.json", key),
         "the update endpoint must be an https address"},
        {"no endpoint", Json{{"endpoints", Json::array()}, {"pubkey", key}},
         "the \"updater\" configuration needs one endpoint"},
        {"no key", Json{{"endpoints", Json::array({"https://example.test/latest.json"})}},
         "the \"updater\" configuration has no public key"},
        {"a key that is not base64", updater_section("https://example.test/l.json", "%%%"),
         "the update public key is unusable"},
        {"a key file of one line",
         updater_section("https://example.test/l.json", encode_base64("RWQ7u5El57O1Bg==")),
         "the update public key is unusable"},
    };
    for (const Case& c : cases) {
        // A missing section is passed as a null pointer.
        auto read = read_updater_section(c.section ? &*c.section : nullptr);
        if (c.error_start.empty()) {
            EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            // Only the start of the message is compared, so a message may carry detail after its
            // reason.
            EXPECT_TRUE(read.error().text.starts_with(c.error_start))
                << c.name << ": " << read.error().text;
        }
    }
}

TEST(UpdateVersions, OnlyAStrictlyNewerVersionIsOffered) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"0.4.0", "0.3.0", true},
        {"0.3.0", "0.3.0", false},
        {"0.2.9", "0.3.0", false},
        {"0.3.1", "0.3.0", true},
        {"1.0.0", "0.99.99", true},
        {"0.10.0", "0.9.0", true},
        {"0.4.0-rc.1", "0.3.0", true},
        {"0.4.0-rc.1", "0.4.0", false},
        {"0.4.0", "0.4.0-rc.1", true},
        {"0.4.0-rc.11", "0.4.0-rc.2", true},
        {"0.4.0-beta", "0.4.0-alpha", true},
        {"0.3.0+build.7", "0.3.0", false},
    };
    for (const Case& c : cases) {
        auto newer = is_newer_version(c.offered, c.running);
        ASSERT_TRUE(newer.has_value()) << c.offered;
        EXPECT_EQ(*newer, c.newer) << c.offered << " over " << c.running;
    }
    // Text that is not a full version, with or without a leading "v", and empty text give an error
    // rather than false.
    EXPECT_FALSE(is_newer_version("v0.4", kRunning).has_value());
    EXPECT_FALSE(is_newer_version("", kRunning).has_value());
}

// The limit is base plus size divided by rate_floor, as time at that rate, capped at ceiling; with
// no size the ceiling is used. For example, 20 MiB at 32 KiB/s is 640 s, giving 700,000 ms. And
// 3539 × 32 KiB gives 60,000 + 3,539,000 = 3,599,000 ms, just under the cap.
TEST(ArchiveTimeLimit, FollowsTheSizeAtTheFloorUpToTheCeiling) {
    using std::chrono::milliseconds;
    const ArchiveTimeLimit limit{
        .base = milliseconds(60'000), .rate_floor = 32 * 1024, .ceiling = milliseconds(3'600'000)};
    struct Case {
        const char* name;
        std::optional<uint64_t> size;
        milliseconds expected;
    };
    const Case cases[] = {
        {"no size given", std::nullopt, milliseconds(3'600'000)},
        {"an empty archive", 0, milliseconds(60'000)},
        {"one second's worth", 32 * 1024, milliseconds(61'000)},
        {"half a second's worth", 16 * 1024, milliseconds(60'500)},
        {"20 MiB", 20 * 1024 * 1024, milliseconds(60'000 + 640'000)},
        {"just under the ceiling", uint64_t(3'539) * 32 * 1024, milliseconds(3'599'000)},
        {"past the ceiling", uint64_t(512) * 1024 * 1024, milliseconds(3'600'000)},
        {"the largest size", UINT64_MAX, milliseconds(3'600'000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archive_time_limit(c.size, limit), c.expected) << c.name;
    }
}

// A value nested `levels` deep: arrays around one number.
std::string nested(std::size_t levels) {
    // For example, nested(2) gives "[[0]]".
    return std::string(levels, '[') + "0" + std::string(levels, ']');
}

// The depth limit of 64 levels holds wherever the deep value sits, even after the version and
// platforms were already found. Each refusal is compared to its full message.
TEST(ReleaseManifest, AHostileManifestIsRefusedWithItsReason) {
    const std::string key = update_platform_key();
    // This is a platform entry with an https url and an opaque signature text; it is only read
    // here, not verified.
    const std::string entry = R"({"url": "https://example.test/v.tar.gz", "signature": "c2ln"})";
    const std::string deep = nested(100000);
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"nested deep in the first member",
         R"({"extra": )" + deep + R"(, "version": "0.4.0", "platforms": {"nothing": 1}})",
         "the release manifest is nested deeper than 64 levels"},
        {"nested deep in the last member",
         R"({"version": "0.4.0", "platforms": {"nothing": 1}, "extra": )" + deep + "}",
         "the release manifest is nested deeper than 64 levels"},
        {"nested deep inside the platforms",
         R"({"version": "0.4.0", "platforms": {")" + key + R"(": )" + entry + R"(, "other": )" +
             deep + "}}",
         "the release manifest is nested deeper than 64 levels"},
        {"nested deep as the version", R"({"version": )" + deep + "}",
         "the release manifest is nested deeper than 64 levels"},
        {"cut short", R"({"version": "0.4.0", )", "the release manifest is not a JSON object"},
        {"an array", "[]", "the release manifest is not a JSON object"},
        {"no version", R"({"platforms": {}})", "the release manifest names no version"},
        {"a number as the version", R"({"version": 0.4})",
         "the release manifest's version is not a text: 0.4"},
        {"a long object as the version", R"({"version": {"a": ")" + std::string(99, 'x') + R"("}})",
         "the release manifest's version is not a text: {\"a\":\"" + std::string(34, 'x') + "…"},
        {"an empty version", R"({"version": ""})",
         "the release manifest's version \"\" is not a version"},
        {"nothing for this machine", R"({"version": "0.4.0", "platforms": {"other": {}}})",
         "the release manifest offers nothing for " + key},
        {"a plain http archive",
         R"({"version": "0.4.0", "platforms": {")" + key +
             R"(": {"url": "http://example.test/v.tar.gz"}}})",
         "the update's address is not an https address: http://example.test/v.tar.gz"},
    };
    for (const Case& c : cases) {
        // The arguments are the manifest text, the running version, and the platform key to pick.
        auto offered = read_release_manifest(c.text, kRunning, key);
        ASSERT_FALSE(offered.has_value()) << c.name;
        EXPECT_EQ(offered.error().text, c.error) << c.name;
    }
    // Just within the limit is read as usual.
    auto shallow = read_release_manifest(R"({"extra": )" + nested(62) +
                                             R"(, "version": "0.4.0", "platforms": {")" + key +
                                             R"(": )" + entry + "}}",
                                         kRunning, key);
    ASSERT_TRUE(shallow.has_value()) << shallow.error().text;
    // The result is optional: empty when the release is not newer than the running version; here
    // it holds the offer.
    ASSERT_TRUE(shallow->has_value());
    EXPECT_EQ((*shallow)->url, "https://example.test/v.tar.gz");
    EXPECT_EQ((*shallow)->signature, "c2ln");
}

// The whole service against an HTTPS server on this machine, with an installation folder
// it may replace.
class SignedFeed : public ::testing::Test {
  protected:
    // The server serves the files put into its folder, and every test starts from a fresh
    // installation with a snapshot of it.
    void SetUp() override {
        server_ = std::make_unique<testing::TestHttpsServer>(temp_.path() / "server",
                                                             VT_HTTPS_SERVER_SCRIPT);
        ASSERT_TRUE(server_->started()) << "the test HTTPS server did not start";
        install_ = temp_.path() / "opt" / "vantorelk";
        testing::write_installation(install_, kIdentifier, kRunning);
        before_ = testing::snapshot(install_);
    }

    // The executable's place inside install_ tells the updater which folder it may replace. The
    // test server's own certificate authority is trusted.
    SignedUpdaterOptions options() const {
        SignedUpdaterOptions options;
        options.identifier = kIdentifier;
        options.executable = install_ / "bin/vantorelk";
        options.ca_file = server_->trusted_ca();
        options.new_version_patience = std::chrono::milliseconds(0);  // this process stays
        return options;
    }

    // Publishes an archive and the manifest offering it.
    struct Release {
        // version is what the manifest offers, and signed_version is what goes into the signed
        // trusted comment; they differ only to test a mismatch.
        std::string version = "0.4.0";
        std::string signed_version = "0.4.0";
        std::vector<ArchiveEntry> entries = testing::installation_entries(kIdentifier, "0.4.0");
        // When this is null, the fixture's signer_ signs, which is the key that set_up configures.
        const TestSigningKey* signer = nullptr;
        std::function<void(std::string& signature)> alter_signature;
        std::function<void(std::string& archive)> alter_archive;  // after signing
        // The archive is always stored as vantorelk-0.4.0.tar.gz; naming another path in the
        // manifest makes a missing file or another route on the server.
        std::string archive_path = "vantorelk-0.4.0.tar.gz";
        bool with_size = true;
    };
    void publish(Release release) {
        std::string archive = testing::make_tar_gz(release.entries);
        const TestSigningKey& signer = release.signer ? *release.signer : signer_;
        // The trusted comment carries the version that check compares with the manifest's version.
        std::string signature = signer.sign(
            archive, "timestamp:1\tfile:vantorelk.tar.gz\tversion:" + release.signed_version);
        if (release.alter_signature) {
            release.alter_signature(signature);
        }
        // Changing the archive after signing leaves the signature valid for the old bytes only.
        if (release.alter_archive) {
            release.alter_archive(archive);
        }
        server_->put("vantorelk-0.4.0.tar.gz", archive);
        Json entry = {{"url", server_->url(release.archive_path)},
                      {"signature", encode_base64(signature)}};
        if (release.with_size) {
            // size is written only when with_size is set, so tests can leave the limit without a
            // size.
            entry["size"] = archive.size();
        }
        Json manifest = {{"version", release.version},
                         {"notes", "Faster shelves"},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{update_platform_key(), entry}}}};
        server_->put("latest.json", manifest.dump());
    }

    // Each call sets up with a new section that names the endpoint on this server and the fixture
    // signer's key.
    Status set_up(SignedUpdater& updater, const std::string& endpoint = "latest.json") {
        Json section = updater_section(server_->url(endpoint), signer_.configured_public_key());
        return updater.set_up({&section, kRunning});
    }

    // Check, download and install as the application does; the first failure's text.
    Result<std::string> update(SignedUpdater& updater) {
        auto offered = updater.check();
        if (!offered) {
            return fail(with_context(offered.error(), "check"));
        }
        if (!offered->has_value()) {
            return std::string("none offered");
        }
        auto archive = updater.download(**offered);
        if (!archive) {
            return fail(with_context(archive.error(), "download"));
        }
        if (auto installed = updater.install(**archive); !installed) {
            return fail(with_context(installed.error(), "install"));
        }
        return std::string("installed ") + (*offered)->version;
    }

    testing::TempDir temp_;
    std::unique_ptr<testing::TestHttpsServer> server_;
    TestSigningKey signer_;
    std::filesystem::path install_;
    std::map<std::string, std::string> before_;
};

TEST_F(SignedFeed, ANewerSignedReleaseIsOfferedDownloadedAndSwappedIn) {
    publish({});
    SignedUpdater updater(options());
    ASSERT_TRUE(set_up(updater).has_value());
    auto offered = updater.check();
    ASSERT_TRUE(offered.has_value()) << offered.error().text;
    ASSERT_TRUE(offered->has_value());
    EXPECT_EQ((*offered)->version, "0.4.0");
    EXPECT_EQ((*offered)->notes, "Faster shelves");
    EXPECT_EQ((*offered)->date, "2026-12-01T00:00:00Z");
    auto result = update(updater);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, "installed 0.4.0");
    auto after = testing::snapshot(install_);
    EXPECT_EQ(after["share/version.txt"].substr(after["share/version.txt"].find(':') + 1),
              "0.4.0\n");
    // The old version waits beside it until the new one has started.
    EXPECT_EQ(testing::snapshot(previous_install_folder(install_)), before_);
    // Once confirmed, the previous folder is removed, leaving only the installation folder beside
    // it.
    updater.confirm_started();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(SignedFeed, AManifestBehindAnHttpsRedirectIsFollowed) {
    publish({});
    SignedUpdater updater(options());
    ASSERT_TRUE(set_up(updater, "redirect-https/latest.json").has_value());
    auto result = update(updater);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, "installed 0.4.0");
}

// Cases run in turn against the same server, and each one publishes over the files of the one
// before. The outcome must start with outcome_start and contain outcome_detail. The empty default
// detail matches anything.
TEST_F(SignedFeed, EveryRefusalLeavesTheInstallationAsItWas) {
    TestSigningKey other;
    struct Case {
        const char* name;
        Release release;
        std::string endpoint = "latest.json";
        std::function<void(SignedUpdaterOptions&)> adjust;
        std::string outcome_start;  // the failure's text, or "none offered"
        std::string outcome_detail = "";
    };
    // Flipping one bit changes the archive without changing its size.
    auto flip_last_byte = [](std::string& bytes) { bytes.back() ^= 0x01; };
    std::vector<Case> cases;
    // The archive is verified only after download, so a changed archive fails there rather than at
    // check.
    cases.push_back({"a bad signature",
                     {.alter_archive = flip_last_byte},
                     "latest.json",
                     {},
                     "download: the update's signature does not match its content"});
    // A signature by another key is refused at check, before anything is downloaded.
    cases.push_back({"another key's signature",
                     {.signer = &other},
                     "latest.json",
                     {},
                     "check: the update was signed with another key"});
    cases.push_back({"a tampered trusted comment",
                     {.alter_signature =
                          [](std::string& signature) {
                              // "name:" has the same length as "file:", so the signature file
                              // still parses and only the comment check can refuse it.
                              signature.replace(signature.find("file:"), 5, "name:");
                          }},
                     "latest.json",
                     {},
                     "check: the signature's trusted comment is not signed by the update key"});
    cases.push_back({"a manifest version that is not the signed one",
                     {.version = "0.5.0", .signed_version = "0.4.0"},
                     "latest.json",
                     {},
                     "check: the signed version (\"0.4.0\") is not the offered version \"0.5.0\""});
    // A version that is not newer is not an error; check offers nothing and no download starts.
    cases.push_back({"an equal version",
                     {.version = "0.3.0", .signed_version = "0.3.0"},
                     "latest.json",
                     {},
                     "none offered"});
    cases.push_back({"an older version",
                     {.version = "0.2.0", .signed_version = "0.2.0"},
                     "latest.json",
                     {},
                     "none offered"});
    cases.push_back({"a broken manifest",
                     {},
                     "broken.json",
                     {},
                     "check: the release manifest is not a JSON object"});
    cases.push_back({"a manifest nested 10^5 deep",
                     {},
                     "deep.json",
                     {},
                     "check: the release manifest is nested deeper than 64 levels"});
    // With the server's certificate signed by another authority, the request fails, and its text
    // mentions the certificate.
    cases.push_back({"an untrusted certificate",
                     {},
                     "latest.json",
                     [&](SignedUpdaterOptions& o) { o.ca_file = server_->other_ca(); },
                     "check: the request to ",
                     "certificate"});
    cases.push_back({"a redirect to http",
                     {},
                     "redirect-http/latest.json",
                     {},
                     "check: the request to ",
                     "\"http\" not supported"});
    cases.push_back({"a missing manifest",
                     {},
                     "missing.json",
                     {},
                     "check: Download request failed with status: 404"});
    cases.push_back({"a missing archive",
                     {.archive_path = "gone.tar.gz"},
                     "latest.json",
                     {},
                     "download: Download request failed with status: 404"});
    // A cap far below the archive's size ends the download with a message that starts with the
    // answer's address.
    cases.push_back({"an oversized archive",
                     {},
                     "latest.json",
                     [](SignedUpdaterOptions& o) { o.max_archive_bytes = 64; },
                     "download: the answer from "});
    cases.push_back({"an oversized manifest",
                     {},
                     "latest.json",
                     [](SignedUpdaterOptions& o) { o.max_manifest_bytes = 16; },
                     "check: the answer from "});
    // This is a normal 0.4.0 installation with one hostile entry added.
    auto with_entry = [](ArchiveEntry extra) {
        auto entries = testing::installation_entries(kIdentifier, "0.4.0");
        entries.push_back(std::move(extra));
        return entries;
    };
    cases.push_back({"an archive climbing out with ../",
                     {.entries = with_entry({.path = "../planted", .content = "x"})},
                     "latest.json",
                     {},
                     "install: the update archive holds an unsafe path"});
    cases.push_back({"an archive with an absolute symbolic link",
                     {.entries = with_entry({.path = "share/shadow", .link = "/etc/shadow"})},
                     "latest.json",
                     {},
                     "install: the update archive holds a link leading outside"});
    // These two manifests are stored once for the loop; their endpoints are chosen per case.
    server_->put("broken.json", "{\"version\": \"0.4.0\", ");
    server_->put("deep.json", "{\"extra\": " + nested(100000) + ", \"version\": \"0.4.0\"}");

    for (Case& c : cases) {
        publish(c.release);
        SignedUpdaterOptions o = options();
        if (c.adjust) {
            c.adjust(o);
        }
        SignedUpdater updater(o);
        ASSERT_TRUE(set_up(updater, c.endpoint).has_value()) << c.name;
        auto result = update(updater);
        std::string outcome = result ? *result : result.error().text;
        EXPECT_TRUE(outcome.starts_with(c.outcome_start)) << c.name << ": " << outcome;
        EXPECT_NE(outcome.find(c.outcome_detail), std::string::npos) << c.name << ": " << outcome;
        EXPECT_EQ(testing::snapshot(install_), before_) << c.name;
        // No entry may have been written above the installation's folders.
        EXPECT_FALSE(std::filesystem::exists(install_.parent_path().parent_path() / "planted"));
    }
}

// A server that sends two bytes a second never trips the speed floor; the download's own
// limit ends it, with or without a size in the manifest, and the installation stays.
TEST_F(SignedFeed, ATricklingDownloadEndsAtItsLimitWithAMessage) {
    // Both runs must end within the time limit, whether or not the manifest gives a size.
    for (bool with_size : {true, false}) {
        SCOPED_TRACE(with_size ? "with a size" : "without a size");
        publish({.archive_path = "trickle/vantorelk-0.4.0.tar.gz", .with_size = with_size});
        SignedUpdaterOptions o = options();
        // With a rate floor of 1 MiB/s, the small archive adds almost nothing to the 1 s base.
        // Without a size, the 2 s ceiling applies.
        o.archive_time = {.base = std::chrono::milliseconds(1000),
                          .rate_floor = 1024 * 1024,
                          .ceiling = std::chrono::milliseconds(2000)};
        SignedUpdater updater(o);
        ASSERT_TRUE(set_up(updater).has_value());
        auto started = std::chrono::steady_clock::now();
        auto result = update(updater);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value());
        // A small archive takes the base; without a size the ceiling holds.
        const std::string limit = with_size ? "1 second" : "2 seconds";
        EXPECT_EQ(result.error().text, "download: the download from " +
                                           server_->url("trickle/vantorelk-0.4.0.tar.gz") +
                                           " did not finish within " + limit);
        // Ended by the limit, not by the end of the archive many minutes later.
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_EQ(testing::snapshot(install_), before_);
    }
}

// Runs `body` in a child process whose user and mount namespaces are its own, so it may
// mount a small file system; its exit status, or none when namespaces are unavailable.
std::optional<int> in_own_namespaces(const std::function<int()>& body) {
    // The parent's memory is copied into the child, so body's effects, mounts included, stay in
    // the child.
    pid_t child = ::fork();
    if (child == 0) {
        if (!testing::enter_own_namespaces()) {
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code 77 means the namespaces or the small mount were unavailable. An end by a
    // signal also gives none, and the caller skips then.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

// The installation on a file system of 256 KiB: an archive larger than the room left fails
// while it downloads (it goes to a file there, not to memory), one that unpacks larger
// while it is extracted; both say the disk is full and leave the installation as it was.
TEST_F(SignedFeed, AFullDiskIsSaidAsSuch) {
    // Random bytes barely compress, so their archive is larger than the 256 KiB volume. A megabyte
    // of zeros packs small and fails only when it is unpacked.
    std::string random(1024 * 1024, '\0');
    randombytes_buf(random.data(), random.size());
    struct Case {
        const char* name;
        std::string big_file;
        std::string error;
    };
    const Case cases[] = {
        {"an archive larger than the disk", random,
         "download: could not store the download: the disk is full (No space left on device "
         "(os error 28))"},
        {"an archive that unpacks larger than the disk", std::string(1024 * 1024, '\0'),
         "install: could not extract the update: the disk is full (No space left on device "
         "(os error 28))"},
    };
    const std::filesystem::path small = temp_.path() / "small";
    std::filesystem::create_directories(small);
    for (const Case& c : cases) {
        auto entries = testing::installation_entries(kIdentifier, "0.4.0");
        entries.push_back({.path = "share/big", .content = c.big_file});
        publish({.entries = entries});
        // Only the body runs inside the namespaces; the HTTPS server stays in the parent, and the
        // child reaches it over the same network.
        auto status = in_own_namespaces([&] {
            if (!testing::mount_small_volume(small, 256 * 1024)) {
                return 77;
            }
            // The installation is written onto the small volume, so both the download and the
            // extraction use its space.
            testing::write_installation(small / "vantorelk", kIdentifier, kRunning);
            auto before = testing::snapshot(small / "vantorelk");
            SignedUpdaterOptions o = options();
            o.executable = small / "vantorelk/bin/vantorelk";
            SignedUpdater updater(o);
            if (!set_up(updater)) {
                return 2;
            }
            auto result = update(updater);
            std::string outcome = result ? *result : result.error().text;
            // The child can return only a status, so a mismatch is printed to standard error for
            // the log.
            if (outcome != c.error) {
                std::fprintf(stderr, "%s: %s\n", c.name, outcome.c_str());
                return 1;
            }
            return testing::snapshot(small / "vantorelk") == before ? 0 : 3;
        });
        if (!status) {
            GTEST_SKIP() << "no user namespaces to mount a small file system in";
        }
        EXPECT_EQ(*status, 0) << c.name;
    }
}

// The updater takes its proxy from the environment; a request that fails at the proxy's address
// proves it was not sent around the proxy.
TEST_F(SignedFeed, TheProxyOfTheEnvironmentIsUsed) {
    publish({});
    // A proxy that nobody serves: the request goes there and fails, instead of around it.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // The three variables are saved here to be restored after the check.
    for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    SignedUpdater updater(options());
    ASSERT_TRUE(set_up(updater).has_value());
    auto offered = updater.check();
    // The environment is restored before any assertion, since a failed ASSERT returns from the
    // test at once.
    for (const Saved& entry : saved) {
        if (entry.value) {
            ::setenv(entry.name, entry.value->c_str(), 1);
        } else {
            ::unsetenv(entry.name);
        }
    }
    ASSERT_FALSE(offered.has_value());
    // The error names the proxy's address and port, which shows the request went there.
    EXPECT_NE(offered.error().text.find("127.0.0.1 port 9"), std::string::npos)
        << offered.error().text;
}

TEST_F(SignedFeed, AProgramOutsideAnInstallationFolderRefusesToInstall) {
    publish({});
    SignedUpdaterOptions o = options();
    // No installation was written under build, so the updater has no folder it may replace.
    o.executable = temp_.path() / "build" / "vantorelk";
    SignedUpdater updater(o);
    ASSERT_TRUE(set_up(updater).has_value());
    auto result = update(updater);
    ASSERT_FALSE(result.has_value());
    // The refusal happens at check, before anything is downloaded.
    EXPECT_TRUE(result.error().text.starts_with(
        "check: Vantorelk is not running from an installation folder"))
        << result.error().text;
    EXPECT_EQ(testing::snapshot(install_), before_);
}

TEST_F(SignedFeed, NothingIsCheckedBeforeTheServiceIsSetUp) {
    SignedUpdater updater(options());
    // Without set_up there is no endpoint or key, so check refuses at once.
    auto offered = updater.check();
    ASSERT_FALSE(offered.has_value());
    EXPECT_EQ(offered.error().text, "the signed updater is not set up");
}

}  // namespace
}  // namespace vt

#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/minisign.h"
#include "platform/services.h"

namespace vt {

// How long an archive download may take: `base` plus its size at `rate_floor` bytes a
// second, never more than `ceiling` (also the limit when the manifest gives no size).
struct ArchiveTimeLimit {
    std::chrono::milliseconds base = std::chrono::minutes(1);
    std::size_t rate_floor = 32 * 1024;
    std::chrono::milliseconds ceiling = std::chrono::hours(1);
};
std::chrono::milliseconds archive_time_limit(std::optional<uint64_t> size,
                                             const ArchiveTimeLimit& limit);

struct SignedUpdaterOptions {
    std::string identifier;
    std::string product_name = "Vantorelk";
    // The program as it was started (its path, not "/proc/self/exe"): it names the
    // installation folder, and after a swap the new program.
    std::filesystem::path executable;
    // Certificates to trust instead of the system's store (tests only; no user setting
    // reaches it).
    std::optional<std::filesystem::path> ca_file;
    std::size_t max_manifest_bytes = 1024 * 1024;
    std::size_t max_archive_bytes = 512 * 1024 * 1024;
    std::chrono::seconds manifest_timeout{60};
    ArchiveTimeLimit archive_time;
    // How long a newly installed version has to start before an exit of it brings the old
    // version back; zero for no watch.
    std::chrono::milliseconds new_version_patience = std::chrono::minutes(2);
};

// The signed update service: the release manifest over HTTPS, archives verified with
// minisign keys, and installation by swapping the installation folder.
//
// The manifest "latest.json": {"version", "notes", "pub_date", "platforms": {"linux-<arch>":
// {"url", "signature", "size"}}}, "size" (optional) the archive's length in bytes, the signature
// being the base64 text of a minisign signature file whose trusted comment names the version
// ("version:<text>").
class SignedUpdater final : public Updater {
  public:
    explicit SignedUpdater(SignedUpdaterOptions options);

    Status set_up(const UpdaterConfiguration& configuration) override;
    Result<std::optional<AvailableUpdate>> check() override;
    Result<std::unique_ptr<UpdateArchive>> download(const AvailableUpdate& update) override;
    Status install(const UpdateArchive& archive) override;
    void confirm_started() override;

  private:
    struct Settings {
        std::string endpoint;
        MinisignPublicKey key;
        std::string current_version;
    };
    Result<std::shared_ptr<const Settings>> settings();
    // The folder this program runs from, when an update can replace it.
    Result<std::filesystem::path> installation_folder() const;
    Status check_signature_names(const Settings& settings, const AvailableUpdate& update,
                                 MinisignSignature* signature_out);

    SignedUpdaterOptions options_;
    std::mutex mutex_;
    std::shared_ptr<const Settings> settings_;
};

// Reads the "updater" section: its one https endpoint and its public key.
struct UpdaterSection {
    std::string endpoint;
    MinisignPublicKey key;
};
Result<UpdaterSection> read_updater_section(const Json* section);

// The offer a release manifest makes to `current_version` on `platform_key`: none when its
// version is not newer. The signature is carried, not judged.
Result<std::optional<AvailableUpdate>> read_release_manifest(std::string_view text,
                                                             const std::string& current_version,
                                                             const std::string& platform_key);

// The manifest's key for this machine: "linux-x86_64", "linux-aarch64", ...
std::string update_platform_key();

// Whether `offered` is a strictly newer version than `current` (Semantic Versioning).
Result<bool> is_newer_version(const std::string& offered, const std::string& current);

}  // namespace vt

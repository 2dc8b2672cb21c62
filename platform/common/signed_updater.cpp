/*
 * Checks for, downloads and installs signed updates. check fetches the release manifest from the
 * configured HTTPS endpoint and reads it with read_release_manifest. It then requires that the
 * offered signature come from the configured key and name the offered version. download repeats
 * that check, streams the archive into an unnamed file beside the installation, maps it, and
 * verifies its bytes before handing it out. install swaps the installation folder and may start a
 * watch that brings the old one back. set_up must succeed first; its settings sit behind a mutex
 * as an immutable shared snapshot, and each call copies that snapshot once.
 */
#include "platform/common/signed_updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/common/https_fetch.h"
#include "platform/common/install_folder.h"
#include "platform/common/json_parse.h"
#include "platform/common/os_error.h"
#include "platform/common/relaunch.h"
#include "platform/common/semantic_version.h"

namespace vt {
namespace {

// Both the endpoint and the archive's address must begin with this prefix.
constexpr std::string_view kHttpsScheme = "https://";
// The same name is read from the manifest and from the signature's trusted comment, so the two can
// be compared.
constexpr const char* kVersionField = "version";
// How much of a value of the wrong type a message shows.
constexpr std::size_t kShownValueLength = 40;

// A downloaded archive in a file of its own that has no name (or lost it at once), so that
// nobody else opens it and it goes with its descriptor; mapped for reading once written.
class FileUpdateArchive final : public UpdateArchive {
  public:
    // Prefers O_TMPFILE, which makes a file with no name in `folder`. Where the file system or
    // kernel refuses it (EOPNOTSUPP, EISDIR, EINVAL), a named file with a random suffix is made
    // and unlinked at once. Any other error, or failure of both, is reported with the folder's
    // path.
    static Result<std::unique_ptr<FileUpdateArchive>> create(const std::filesystem::path& folder) {
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string pattern = (folder / ".vantorelk-download-XXXXXX").string();
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd >= 0) {
                ::unlink(pattern.c_str());
            }
        }
        if (fd < 0) {
            return fail(with_context(os_error(errno),
                                     "could not store the download in " + folder.string()));
        }
        return std::unique_ptr<FileUpdateArchive>(new FileUpdateArchive(fd));
    }
    ~FileUpdateArchive() override {
        if (mapped_ != nullptr) {
            ::munmap(mapped_, size_);
        }
        ::close(fd_);
    }
    FileUpdateArchive(const FileUpdateArchive&) = delete;
    FileUpdateArchive& operator=(const FileUpdateArchive&) = delete;

    int fd() const { return fd_; }
    // Maps what was written; the pages come from the file, not from the heap.
    Status map() {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            return fail(with_context(os_error(errno), "could not read the download"));
        }
        // The size comes from fstat, so the mapping covers everything written through the
        // descriptor.
        size_ = static_cast<std::size_t>(info.st_size);
        // mmap refuses a zero length, so an empty download stays unmapped and bytes() returns an
        // empty view.
        if (size_ == 0) {
            return {};
        }
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (mapped == MAP_FAILED) {
            return fail(with_context(os_error(errno), "could not read the download"));
        }
        mapped_ = mapped;
        return {};
    }
    std::string_view bytes() const override {
        return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_)
                       : std::string_view();
    }

  private:
    explicit FileUpdateArchive(int fd) : fd_(fd) {}
    int fd_;
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
};

// A missing or non-string member reads as empty text; for example, a numeric "notes" gives "".
std::string text_member(const Json& object, const char* name) {
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

// Example with the defaults (base 60 s, rate_floor 32768 B/s, ceiling 1 h): 10485760 bytes give
// 320 whole seconds, 320000 ms of transfer and 380000 ms in all. 49152 bytes give 1000 +
// 16384*1000/32768 = 1500 ms of transfer. No size, or a zero rate, gives the ceiling.
std::chrono::milliseconds archive_time_limit(std::optional<uint64_t> size,
                                             const ArchiveTimeLimit& limit) {
    if (!size || limit.rate_floor == 0) {
        return limit.ceiling;
    }
    const uint64_t ceiling_ms = static_cast<uint64_t>(limit.ceiling.count());
    const uint64_t whole_seconds = *size / limit.rate_floor;
    if (whole_seconds >= ceiling_ms / 1000) {
        return limit.ceiling;  // also keeps the sums below from overflowing
    }
    // The remainder adds the fractional second in milliseconds, rounded down.
    const uint64_t transfer_ms =
        whole_seconds * 1000 + (*size % limit.rate_floor) * 1000 / limit.rate_floor;
    const uint64_t base_ms = static_cast<uint64_t>(limit.base.count());
    if (base_ms + transfer_ms >= ceiling_ms) {
        return limit.ceiling;
    }
    return std::chrono::milliseconds(base_ms + transfer_ms);
}

// Appends the machine field that uname reports, which is the key the manifest's platforms object
// uses.
std::string update_platform_key() {
    struct utsname machine {};
    ::uname(&machine);
    return std::string("linux-") + machine.machine;
}

// Both texts must parse. The result is true only when offered ranks strictly above current, so
// equal versions (including ones that differ only in build data) give false, and a release ranks
// above its own pre-releases.
Result<bool> is_newer_version(const std::string& offered, const std::string& current) {
    auto offered_version = parse_semantic_version(offered);
    if (!offered_version) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the release manifest's version \"{}\" is not a version", offered));
    }
    auto current_version = parse_semantic_version(current);
    if (!current_version) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the running version \"{}\" is not a version", current));
    }
    return *offered_version > *current_version;
}

Result<UpdaterSection> read_updater_section(const Json* section) {
    if (!section || !section->is_object()) {
        return fail(ErrorKind::invalid_input, "the \"updater\" configuration is missing");
    }
    // Exactly one string endpoint is accepted; an array of two fails just as a missing one does.
    auto endpoints = section->find("endpoints");
    if (endpoints == section->end() || !endpoints->is_array() || endpoints->size() != 1 ||
        !(*endpoints)[0].is_string()) {
        return fail(ErrorKind::invalid_input, "the \"updater\" configuration needs one endpoint");
    }
    UpdaterSection read;
    read.endpoint = (*endpoints)[0].get<std::string>();
    if (read.endpoint.substr(0, kHttpsScheme.size()) != kHttpsScheme ||
        read.endpoint.size() == kHttpsScheme.size()) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the update endpoint must be an https address: {}", read.endpoint));
    }
    auto pubkey = section->find("pubkey");
    if (pubkey == section->end() || !pubkey->is_string()) {
        return fail(ErrorKind::invalid_input, "the \"updater\" configuration has no public key");
    }
    // The key text is decoded here, so a bad key fails at set-up rather than at the first check.
    auto key = decode_minisign_public_key(pubkey->get<std::string>());
    if (!key) {
        return fail(with_context(key.error(), "the update public key is unusable"));
    }
    read.key = *key;
    return read;
}

Result<std::optional<AvailableUpdate>> read_release_manifest(std::string_view text,
                                                             const std::string& current_version,
                                                             const std::string& platform_key) {
    // Whoever answers for the endpoint writes this text: it is read like every other
    // document from outside, never deeper than the stores allow.
    auto manifest = parse_json_limited(text);
    // A limit failure keeps its kind and its text; any other parse failure is reported as not a
    // JSON object.
    if (!manifest) {
        if (manifest.error().kind == ErrorKind::limit_exceeded) {
            return fail(ErrorKind::limit_exceeded,
                        "the release manifest is " + manifest.error().text);
        }
        return fail(ErrorKind::invalid_input, "the release manifest is not a JSON object");
    }
    if (!manifest->is_object()) {
        return fail(ErrorKind::invalid_input, "the release manifest is not a JSON object");
    }
    auto version = manifest->find(kVersionField);
    if (version == manifest->end()) {
        return fail(ErrorKind::invalid_input, "the release manifest names no version");
    }
    if (!version->is_string()) {
        // The wrongly typed value is shown as JSON, cut to kShownValueLength bytes plus an
        // ellipsis, so a huge value cannot swamp the message.
        std::string shown = version->dump();
        if (shown.size() > kShownValueLength) {
            shown = shown.substr(0, kShownValueLength) + "…";
        }
        return fail(ErrorKind::invalid_input,
                    fmt::format("the release manifest's version is not a text: {}", shown));
    }
    AvailableUpdate update;
    update.version = version->get<std::string>();
    update.notes = text_member(*manifest, "notes");
    update.date = text_member(*manifest, "pub_date");
    // The version is compared before the platform entry is looked at, so a manifest that is not
    // newer yields no update even when it lacks this platform.
    auto newer = is_newer_version(update.version, current_version);
    if (!newer) {
        return fail(newer.error());
    }
    if (!*newer) {
        return std::optional<AvailableUpdate>();
    }
    // A newer version with no object for this platform key is an error, not "no update".
    auto platforms = manifest->find("platforms");
    if (platforms == manifest->end() || !platforms->is_object() ||
        !platforms->contains(platform_key) || !(*platforms)[platform_key].is_object()) {
        return fail(ErrorKind::not_found,
                    fmt::format("the release manifest offers nothing for {}", platform_key));
    }
    const Json& entry = (*platforms)[platform_key];
    // A missing url or signature reads as empty; the url then fails the https check below, and the
    // signature is judged later by check_signature_names.
    update.url = text_member(entry, "url");
    update.signature = text_member(entry, "signature");
    // The size is optional; when present it must be a non-negative integer, and it feeds the
    // download's time limit.
    if (auto size = entry.find("size"); size != entry.end()) {
        if (!size->is_number_unsigned()) {
            return fail(ErrorKind::invalid_input,
                        "the release manifest's size is not a number of bytes");
        }
        update.size = size->get<uint64_t>();
    }
    if (update.url.substr(0, kHttpsScheme.size()) != kHttpsScheme) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the update's address is not an https address: {}", update.url));
    }
    return std::optional<AvailableUpdate>(std::move(update));
}

SignedUpdater::SignedUpdater(SignedUpdaterOptions options) : options_(std::move(options)) {}

// The section is validated before the lock is taken, so a failed set_up leaves any earlier
// settings in place.
Status SignedUpdater::set_up(const UpdaterConfiguration& configuration) {
    auto section = read_updater_section(configuration.section);
    if (!section) {
        return fail(section.error());
    }
    auto settings = std::make_shared<Settings>();
    settings->endpoint = section->endpoint;
    settings->key = section->key;
    settings->current_version = configuration.current_version;
    std::lock_guard lock(mutex_);
    // Replacing the pointer leaves snapshots already handed out by settings() unchanged, so a
    // check in flight keeps the settings it began with.
    settings_ = std::move(settings);
    return {};
}

// Copies the shared pointer under the lock; it fails until a set_up has succeeded.
Result<std::shared_ptr<const SignedUpdater::Settings>> SignedUpdater::settings() {
    std::lock_guard lock(mutex_);
    if (!settings_) {
        return fail(ErrorKind::other, "the signed updater is not set up");
    }
    return settings_;
}

// The signature must come from the configured key, which must also have signed a trusted
// comment naming the offered version: the manifest itself is unsigned, and without the
// binding an older, genuinely signed archive could be offered as a newer one.
Status SignedUpdater::check_signature_names(const Settings& settings, const AvailableUpdate& update,
                                            MinisignSignature* signature_out) {
    // The signature text is the base64 of a whole signature file, which is parsed here into its
    // parts.
    auto file = decode_base64(update.signature);
    if (!file) {
        return fail(ErrorKind::invalid_input, "the update's signature is not base64 text");
    }
    auto signature = parse_minisign_signature(*file);
    if (!signature) {
        return fail(signature.error());
    }
    // Only the trusted comment is verified at this point; the archive's bytes are verified after
    // the download, against the signature passed out through signature_out.
    if (auto comment = verify_minisign_comment(settings.key, *signature); !comment) {
        return comment;
    }
    // The versions are compared as text, not as versions, so "1.2.0" and "1.2.0+b" differ here.
    std::string signed_version = trusted_comment_field(signature->trusted_comment, kVersionField);
    if (signed_version != update.version) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("the signed version (\"{}\") is not the offered version \"{}\"",
                                signed_version, update.version));
    }
    if (signature_out) {
        *signature_out = std::move(*signature);
    }
    return {};
}

// Fetches the manifest within its own size and time limits. Errors and "no update" come back as
// they are; an offer is returned only after its signature names its version and the installation
// folder is found to be replaceable.
Result<std::optional<AvailableUpdate>> SignedUpdater::check() {
    auto configured = settings();
    if (!configured) {
        return fail(configured.error());
    }
    const Settings& current = **configured;
    HttpsRequest request;
    request.url = current.endpoint;
    request.accept = "application/json";
    request.user_agent = fmt::format("{}/{}", options_.product_name, current.current_version);
    request.max_bytes = options_.max_manifest_bytes;
    request.ca_file = options_.ca_file;
    request.total_timeout = options_.manifest_timeout;
    auto body = https_get(request);
    if (!body) {
        return fail(body.error());
    }
    auto offered = read_release_manifest(*body, current.current_version, update_platform_key());
    if (!offered || !offered->has_value()) {
        return offered;
    }
    AvailableUpdate& update = **offered;
    if (auto named = check_signature_names(current, update, nullptr); !named) {
        return fail(named.error());
    }
    // An update that could not be installed here is not offered: the user would learn it
    // only after the download and the windows' shutdown.
    if (auto installable = installation_folder(); !installable) {
        return fail(installable.error());
    }
    return offered;
}

// The signature is checked again against the settings in force now, since `update` may come from
// an earlier check; the parsed signature is kept to verify the archive's bytes after the download.
Result<std::unique_ptr<UpdateArchive>> SignedUpdater::download(const AvailableUpdate& update) {
    auto configured = settings();
    if (!configured) {
        return fail(configured.error());
    }
    const Settings& current = **configured;
    MinisignSignature signature;
    if (auto named = check_signature_names(current, update, &signature); !named) {
        return fail(named.error());
    }
    // The archive goes to disk beside the installation it replaces (a folder this user
    // may write, on the same disk as the extraction), never whole into memory.
    auto folder = installation_folder();
    if (!folder) {
        return fail(folder.error());
    }
    auto file = FileUpdateArchive::create(folder->parent_path());
    if (!file) {
        return fail(file.error());
    }
    HttpsRequest request;
    request.url = update.url;
    request.accept = "application/octet-stream";
    request.user_agent = fmt::format("{}/{}", options_.product_name, current.current_version);
    request.max_bytes = options_.max_archive_bytes;
    request.ca_file = options_.ca_file;
    // A feed that trickles must not hold the download open for good: the limit follows the
    // size the manifest gives at a modest speed.
    request.total_timeout = archive_time_limit(update.size, options_.archive_time);
    // The response is written into the file through its descriptor, bounded by max_archive_bytes
    // and by the size-based time limit.
    if (auto written = https_download(request, (*file)->fd()); !written) {
        return fail(written.error());
    }
    if (auto mapped = (*file)->map(); !mapped) {
        return fail(mapped.error());
    }
    // Only verified bytes leave this method; on any failure the archive is destroyed on return,
    // which unmaps and closes the file.
    if (auto verified = verify_minisign(current.key, signature, (*file)->bytes()); !verified) {
        return fail(verified.error());
    }
    return std::unique_ptr<UpdateArchive>(std::move(*file));
}

// check, download and install each go through this, so the folder must be found and be replaceable
// at every step.
Result<std::filesystem::path> SignedUpdater::installation_folder() const {
    auto folder = find_install_folder(options_.executable, options_.identifier);
    if (!folder) {
        return fail(folder.error());
    }
    if (auto replaceable = check_install_folder_replaceable(*folder); !replaceable) {
        return fail(replaceable.error());
    }
    return folder;
}

// The folder is looked up again at install time rather than taken from the download.
Status SignedUpdater::install(const UpdateArchive& archive) {
    auto folder = installation_folder();
    if (!folder) {
        return fail(folder.error());
    }
    if (auto replaced = replace_install_folder(*folder, archive.bytes(), options_.identifier);
        !replaced) {
        return replaced;
    }
    // Should the new version end before it has started, the old one is put back and
    // started again; without the watch the new version stays, as it would have anyway.
    if (options_.new_version_patience.count() == 0) {
        return {};
    }
    NewVersionWatch watch;
    watch.folder = *folder;
    watch.previous = previous_install_folder(*folder);
    watch.program = options_.executable;
    watch.arguments = own_arguments();
    watch.patience = options_.new_version_patience;
    // A watch that cannot start is printed to standard error and does not fail the install, since
    // the folder has already been replaced.
    if (auto watching = watch_new_version(watch); !watching) {
        std::fprintf(stderr, "Vantorelk: %s\n", watching.error().text.c_str());
    }
    return {};
}

// Uses find_install_folder alone, without the replaceable check, so the kept previous folder is
// removed whenever the program runs from an installation; a failed removal is only printed.
void SignedUpdater::confirm_started() {
    auto folder = find_install_folder(options_.executable, options_.identifier);
    if (!folder) {
        return;  // not an installation: nothing was kept
    }
    if (auto removed = remove_previous_install_folder(*folder); !removed) {
        std::fprintf(stderr, "Vantorelk: %s\n", removed.error().text.c_str());
    }
}

}  // namespace vt

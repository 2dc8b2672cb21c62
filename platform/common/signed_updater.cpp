#include "platform/common/signed_updater.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "platform/common/https_fetch.h"
#include "platform/common/install_folder.h"
#include "platform/common/semantic_version.h"

namespace vt {
namespace {

constexpr std::string_view kHttpsScheme = "https://";
constexpr const char* kVersionField = "version";

Result<Json> parse_manifest(const std::string& text) {
    Json manifest = Json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return fail("the release manifest is not a JSON object");
    }
    return manifest;
}

std::string text_member(const Json& object, const char* name) {
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string update_platform_key() {
    struct utsname machine {};
    ::uname(&machine);
    return std::string("linux-") + machine.machine;
}

Result<bool> is_newer_version(const std::string& offered, const std::string& current) {
    auto offered_version = parse_semantic_version(offered);
    if (!offered_version) {
        return fail(fmt::format("the release manifest's version \"{}\" is not a version", offered));
    }
    auto current_version = parse_semantic_version(current);
    if (!current_version) {
        return fail(fmt::format("the running version \"{}\" is not a version", current));
    }
    return *offered_version > *current_version;
}

Result<UpdaterSection> read_updater_section(const Json* section) {
    if (!section || !section->is_object()) {
        return fail("the \"updater\" configuration is missing");
    }
    auto endpoints = section->find("endpoints");
    if (endpoints == section->end() || !endpoints->is_array() || endpoints->size() != 1 ||
        !(*endpoints)[0].is_string()) {
        return fail("the \"updater\" configuration needs one endpoint");
    }
    UpdaterSection read;
    read.endpoint = (*endpoints)[0].get<std::string>();
    if (read.endpoint.substr(0, kHttpsScheme.size()) != kHttpsScheme ||
        read.endpoint.size() == kHttpsScheme.size()) {
        return fail(fmt::format("the update endpoint must be an https address: {}", read.endpoint));
    }
    auto pubkey = section->find("pubkey");
    if (pubkey == section->end() || !pubkey->is_string()) {
        return fail("the \"updater\" configuration has no public key");
    }
    auto key = decode_minisign_public_key(pubkey->get<std::string>());
    if (!key) {
        return fail("the update public key is unusable: " + key.error().text);
    }
    read.key = *key;
    return read;
}

SignedUpdater::SignedUpdater(SignedUpdaterOptions options) : options_(std::move(options)) {}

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
    settings_ = std::move(settings);
    return {};
}

Result<std::shared_ptr<const SignedUpdater::Settings>> SignedUpdater::settings() {
    std::lock_guard lock(mutex_);
    if (!settings_) {
        return fail("the signed updater is not set up");
    }
    return settings_;
}

// The signature must come from the configured key, which must also have signed a trusted
// comment naming the offered version: the manifest itself is unsigned, and without the
// binding an older, genuinely signed archive could be offered as a newer one.
Status SignedUpdater::check_signature_names(const Settings& settings, const AvailableUpdate& update,
                                            MinisignSignature* signature_out) {
    auto file = decode_base64(update.signature);
    if (!file) {
        return fail("the update's signature is not base64 text");
    }
    auto signature = parse_minisign_signature(*file);
    if (!signature) {
        return fail(signature.error());
    }
    if (auto comment = verify_minisign_comment(settings.key, *signature); !comment) {
        return comment;
    }
    std::string signed_version = trusted_comment_field(signature->trusted_comment, kVersionField);
    if (signed_version != update.version) {
        return fail(fmt::format("the signed version (\"{}\") is not the offered version \"{}\"",
                                signed_version, update.version));
    }
    if (signature_out) {
        *signature_out = std::move(*signature);
    }
    return {};
}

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
    auto manifest = parse_manifest(*body);
    if (!manifest) {
        return fail(manifest.error());
    }
    AvailableUpdate update;
    update.version = text_member(*manifest, "version");
    update.notes = text_member(*manifest, "notes");
    update.date = text_member(*manifest, "pub_date");
    auto newer = is_newer_version(update.version, current.current_version);
    if (!newer) {
        return fail(newer.error());
    }
    if (!*newer) {
        return std::optional<AvailableUpdate>();
    }
    auto platforms = manifest->find("platforms");
    std::string key = update_platform_key();
    if (platforms == manifest->end() || !platforms->is_object() || !platforms->contains(key) ||
        !(*platforms)[key].is_object()) {
        return fail(fmt::format("the release manifest offers nothing for {}", key));
    }
    const Json& entry = (*platforms)[key];
    update.url = text_member(entry, "url");
    update.signature = text_member(entry, "signature");
    if (update.url.substr(0, kHttpsScheme.size()) != kHttpsScheme) {
        return fail(fmt::format("the update's address is not an https address: {}", update.url));
    }
    if (auto named = check_signature_names(current, update, nullptr); !named) {
        return fail(named.error());
    }
    return std::optional<AvailableUpdate>(std::move(update));
}

Result<std::string> SignedUpdater::download(const AvailableUpdate& update) {
    auto configured = settings();
    if (!configured) {
        return fail(configured.error());
    }
    const Settings& current = **configured;
    MinisignSignature signature;
    if (auto named = check_signature_names(current, update, &signature); !named) {
        return fail(named.error());
    }
    HttpsRequest request;
    request.url = update.url;
    request.accept = "application/octet-stream";
    request.user_agent = fmt::format("{}/{}", options_.product_name, current.current_version);
    request.max_bytes = options_.max_archive_bytes;
    request.ca_file = options_.ca_file;
    auto archive = https_get(request);
    if (!archive) {
        return fail(archive.error());
    }
    if (auto verified = verify_minisign(current.key, signature, *archive); !verified) {
        return fail(verified.error());
    }
    return std::move(*archive);
}

Status SignedUpdater::install(const std::string& archive) {
    auto folder = find_install_folder(options_.executable, options_.identifier);
    if (!folder) {
        return fail(folder.error());
    }
    return replace_install_folder(*folder, archive, options_.identifier);
}

}  // namespace vt

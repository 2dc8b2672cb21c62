/*
 * Reads minisign public-key and signature files and checks their signatures with libsodium. Each
 * parser splits the file into lines, decodes the base64 lines into fixed-size blobs and copies the
 * algorithm tag, key id and key or signature bytes into the result struct. verify_minisign first
 * runs verify_minisign_comment, which matches the key ids and checks the global signature over the
 * signature bytes plus the trusted comment; only then does it check the main signature over the
 * data or its hash. Every function that calls libsodium goes through ensure_sodium first, so
 * initialisation runs once per process.
 */
#include "platform/common/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace vt {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The decoded key line is a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, 42 bytes in
// all; the parser copies from offsets 2 and 10.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// The decoded signature line has the same tag and key id followed by a 64-byte signature, 74 bytes
// in all, read from the same offsets 2 and 10.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

void ensure_sodium() {
    static std::once_flag once;
    // A failed initialisation leaves every check failing, which is what refusing means.
    std::call_once(once, [] { [[maybe_unused]] int ready = sodium_init(); });
}

// The file's lines without their line ends (a final line end is optional).
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Example: "a\r\nb" gives "a" and "b", and "a\n" gives just "a" because the loop stops once
    // nothing is left. "a\n\nb" keeps an empty middle line, so the callers' line-count checks
    // reject it.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    // Every 4 characters decode to at most 3 bytes, and 3 spare bytes are added; an 8-character
    // input reserves 9 bytes, then resize trims to the decoded length.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With no ignored characters, and with end required to reach the last character, trailing junk
    // after valid base64 makes decoding fail instead of being dropped.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(std::string_view bytes) {
    ensure_sodium();
    // The encoded length libsodium reports counts a terminating zero, which the resize below
    // removes.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    auto lines = split_lines(file_text);
    // Exactly two lines are required, so one final line end is accepted but any extra or blank
    // line rejects the file.
    if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix)) {
        return fail(ErrorKind::invalid_input,
                    "the public key is not a two-line minisign public key");
    }
    auto bytes = decode_base64(lines[1]);
    if (!bytes || bytes->size() != kPublicKeyBytes) {
        return fail(ErrorKind::invalid_input, "the public key line is not a base64 minisign key");
    }
    // A well-formed key with a tag other than "Ed" is reported as unsupported rather than invalid.
    if (bytes->substr(0, 2) != "Ed") {
        return fail(ErrorKind::unsupported,
                    "the public key is not an Ed25519 (\"Ed\") minisign key");
    }
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) {
        return fail(ErrorKind::invalid_input, "the public key is not base64 text");
    }
    return parse_minisign_public_key(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    auto lines = split_lines(file_text);
    // The lines are expected in this order: untrusted comment, signature, trusted comment, global
    // signature.
    if (lines.size() != 4 || !starts_with(lines[0], kUntrustedPrefix) ||
        !starts_with(lines[2], kTrustedPrefix)) {
        return fail(ErrorKind::invalid_input, "the signature is not a minisign signature file");
    }
    auto bytes = decode_base64(lines[1]);
    if (!bytes || bytes->size() != kSignatureBytes) {
        return fail(ErrorKind::invalid_input,
                    "the signature line is not a base64 minisign signature");
    }
    MinisignSignature signature;
    std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    // "ED" sets prehashed, so the data is hashed before the signature check; "Ed" leaves it false.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return fail(ErrorKind::unsupported, "the signature uses an unknown algorithm");
    }
    std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
    // The stored comment starts after the prefix's trailing space, and this exact text is what the
    // global signature is checked against.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return fail(ErrorKind::invalid_input,
                    "the global signature line is not a base64 signature");
    }
    std::copy_n(global->begin(), 64, signature.global_signature.begin());
    return signature;
}

Status verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    ensure_sodium();
    // Key ids are compared before any cryptography, which gives a separate error for a file signed
    // by another key.
    if (signature.key_id != key.key_id) {
        return fail(ErrorKind::invalid_input, "the update was signed with another key");
    }
    // The message under the global signature is the 64 signature bytes followed by the trusted
    // comment text.
    std::string covered(signature.signature.begin(), signature.signature.end());
    covered += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(covered.data()),
                                    covered.size(), key.key.data()) != 0) {
        return fail(ErrorKind::invalid_input,
                    "the signature's trusted comment is not signed by the update key");
    }
    return {};
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data) {
    // Because the comment check comes first, a wrong key or an altered trusted comment fails
    // before the data is touched.
    if (auto comment = verify_minisign_comment(key, signature); !comment) {
        return comment;
    }
    // This is sized to libsodium's largest generic-hash output, 64 bytes, which is the hash length
    // used for prehashed signatures.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_size = data.size();
    // For a prehashed signature, the unkeyed generic hash of the whole data replaces the data as
    // the signed message.
    if (signature.prehashed) {
        crypto_generichash(hash.data(), hash.size(), message, message_size, nullptr, 0);
        message = hash.data();
        message_size = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_size,
                                    key.key.data()) != 0) {
        return fail(ErrorKind::invalid_input, "the update's signature does not match its content");
    }
    return {};
}

// Fields are split at each single space or tab, and the first match wins. With name "file", the
// comment "timestamp:1 file:app.tar" gives "app.tar". A field "file" with no colon, or
// "filename:x", is skipped because the character right after the name must be ':'.
std::string trusted_comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        auto end = comment.find_first_of(" \t");
        std::string_view field = comment.substr(0, end);
        if (field.size() > name.size() && starts_with(field, name) && field[name.size()] == ':') {
            return std::string(field.substr(name.size() + 1));
        }
        comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
    }
    return {};
}

}  // namespace vt

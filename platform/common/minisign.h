#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vt {

// A minisign public key: algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key.
struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// A minisign signature file: "ED" signs the BLAKE2b-512 hash of the data, legacy "Ed" the
// data itself; the global signature covers the signature and the trusted comment.
struct MinisignSignature {
    bool prehashed = false;
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// The two-line public-key file ("untrusted comment: ..." and the base64 key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The same file given as base64 text, as the configuration holds it.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file);

// The four-line signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks that the key made the signature and signed its trusted comment. Needs no data,
// so a signature can be judged before anything it covers is fetched.
Status verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks the signature over `data`, the trusted comment included.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data);

// The value of a "name:value" field of a trusted comment (fields are separated by tabs or
// spaces), or an empty text when the comment has no such field.
std::string trusted_comment_field(std::string_view comment, std::string_view name);

// Standard base64 (with padding) to bytes; none for anything else.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace vt

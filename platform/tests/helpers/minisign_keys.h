/*
 * Makes an Ed25519 key pair with libsodium and a random 8-byte key id for each object. It then
 * writes the minisign public-key file and signature files with them. sign() produces the first
 * signature over the data or its BLAKE2b hash, then a global signature over that signature
 * followed by the trusted comment. The result is the four-line layout a verifier reads.
 */
#pragma once

// Signing keys made when a test runs, and minisign files written with them: no secret is
// ever kept in the repository.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/common/minisign.h"

namespace vt::testing {

class TestSigningKey {
  public:
    TestSigningKey() {
        // sodium_init must run before the other libsodium calls. Its result is ignored, since it
        // returns 1 when libsodium is already initialized, which happens for every key after the
        // first.
        [[maybe_unused]] int ready = sodium_init();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The two-line public-key file, and the base64 form the configuration holds.
    std::string public_key_file() const {
        // The key line is the algorithm bytes "Ed", then the 8-byte key id, then the 32-byte
        // public key, base64-encoded together.
        std::string bytes = "Ed" + bytes_of(key_id_) + bytes_of(public_key_);
        return "untrusted comment: minisign public key\n" + encode_base64(bytes) + "\n";
    }
    // The configured form is the whole two-line file, base64-encoded once more.
    std::string configured_public_key() const { return encode_base64(public_key_file()); }

    // A signature file over `data`; prehashed ("ED") or legacy ("Ed").
    std::string sign(std::string_view data, const std::string& trusted_comment,
                     bool prehashed = true) const {
        // When prehashed, the data is replaced by its 64-byte BLAKE2b digest before signing, and
        // the line is marked "ED". Otherwise the raw data is signed under "Ed".
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        const auto* message = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t size = data.size();
        if (prehashed) {
            crypto_generichash(hash.data(), hash.size(), message, size, nullptr, 0);
            message = hash.data();
            size = hash.size();
        }
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, message, size, secret_key_.data());
        std::array<unsigned char, crypto_sign_BYTES> global{};
        // The global signature covers the first signature's bytes followed by the trusted comment.
        // Changing either the comment or the signature line makes it fail to verify.
        std::string covered = bytes_of(signature) + trusted_comment;
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                             secret_key_.data());
        std::string line =
            std::string(prehashed ? "ED" : "Ed") + bytes_of(key_id_) + bytes_of(signature);
        return "untrusted comment: signature from a test key\n" + encode_base64(line) +
               "\ntrusted comment: " + trusted_comment + "\n" + encode_base64(bytes_of(global)) +
               "\n";
    }

  private:
    // Copies exactly N bytes, zero bytes included, into a string.
    template <std::size_t N>
    static std::string bytes_of(const std::array<unsigned char, N>& bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), N);
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace vt::testing

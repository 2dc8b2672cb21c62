/*
 * Checks the hashing behind the embedded asset table. siphash13_128 is compared with a SipHash
 * written separately from the definition, siphash_128<2, 4> with libsodium's 128-bit SipHash-2-4,
 * and key_hashes with bit slices of siphash13_128. displaced_index is checked for 32-bit wrapping,
 * and PerfectHashTable::find for returning null when there are no displacement pairs or when its
 * single candidate slot holds another key.
 */
#include "config/perfect_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace vt {
namespace {

// SipHash written out again from its definition (state words, SipRound, the 128-bit
// variant's 0xee and 0xdd constants), kept apart from the production code on purpose.
struct ReferenceSipHash {
    // v holds the four state words, c the rounds run per message block and d the rounds run for
    // each finalization output.
    uint64_t v[4];
    int c;
    int d;

    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void sip_round() {
        v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
        v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
        v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
        v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
    }
    std::array<uint64_t, 2> hash(uint64_t k0, uint64_t k1, const std::string& message) {
        v[0] = 0x736f6d6570736575ULL ^ k0;
        v[1] = 0x646f72616e646f6dULL ^ k1 ^ 0xee;
        v[2] = 0x6c7967656e657261ULL ^ k0;
        v[3] = 0x7465646279746573ULL ^ k1;
        // Padded message: the bytes, zeros up to 7 mod 8, then the length mod 256.
        std::vector<unsigned char> padded(message.begin(), message.end());
        // A 3-byte message gets four zeros and then its length byte, one 8-byte block; an 8-byte
        // message pads to 15 and ends as two blocks; an empty one is seven zeros and a 0.
        while (padded.size() % 8 != 7) {
            padded.push_back(0);
        }
        padded.push_back(static_cast<unsigned char>(message.size()));
        for (std::size_t i = 0; i < padded.size(); i += 8) {
            uint64_t m = 0;
            std::memcpy(&m, &padded[i], 8);  // little-endian host
            v[3] ^= m;
            // Each block is folded into v3 before its c rounds and into v0 after them.
            for (int r = 0; r < c; ++r) {
                sip_round();
            }
            v[0] ^= m;
        }
        v[2] ^= 0xee;
        for (int r = 0; r < d; ++r) {
            sip_round();
        }
        // The first output word is read here; the second needs d more rounds after v1 is changed.
        const uint64_t first = v[0] ^ v[1] ^ v[2] ^ v[3];
        v[1] ^= 0xdd;
        for (int r = 0; r < d; ++r) {
            sip_round();
        }
        return {first, v[0] ^ v[1] ^ v[2] ^ v[3]};
    }
};

std::vector<std::string> sample_messages() {
    std::vector<std::string> messages = {"",  "/index.html",        "/assets/index.js",
                                         "/", std::string(1, '\0'), std::string("\xff\xfe", 2)};
    std::string counting;
    // Messages of 0 to 69 bytes, each holding 0, 1, 2 … up to its length minus one, cover every
    // padding remainder and up to nine blocks.
    for (int length = 0; length < 70; ++length) {
        messages.push_back(counting);
        counting.push_back(static_cast<char>(length));
    }
    return messages;
}

TEST(SipHash, OneThreeMatchesTheReferenceDefinition) {
    const std::pair<uint64_t, uint64_t> keys[] = {
        {0, 0}, {0, 0x0123456789abcdefULL}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
    for (auto [k0, k1] : keys) {
        for (const std::string& message : sample_messages()) {
            // c = 1 and d = 3 select the 1-3 round counts that siphash13_128 uses.
            ReferenceSipHash reference{{}, 1, 3};
            auto expected = reference.hash(k0, k1, message);
            SipHash128 actual = siphash13_128(k0, k1, message);
            EXPECT_EQ(actual.first, expected[0]) << "length " << message.size();
            EXPECT_EQ(actual.second, expected[1]) << "length " << message.size();
        }
    }
}

TEST(SipHash, TwoFourMatchesLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char key[crypto_shorthash_siphashx24_KEYBYTES];
    // Key bytes run 0 to 15; the first and last 8 are copied into k0 and k1 as little-endian
    // words, the way SipHash reads its 16-byte key.
    for (std::size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<unsigned char>(i);
    }
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    std::memcpy(&k0, key, 8);
    std::memcpy(&k1, key + 8, 8);
    for (const std::string& message : sample_messages()) {
        unsigned char out[crypto_shorthash_siphashx24_BYTES];
        crypto_shorthash_siphashx24(out, reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key);
        uint64_t expected[2];
        // The 16 output bytes are split into the two words in the same host order.
        std::memcpy(expected, out, sizeof out);
        SipHash128 actual = siphash_128<2, 4>(k0, k1, message);
        EXPECT_EQ(actual.first, expected[0]) << "length " << message.size();
        EXPECT_EQ(actual.second, expected[1]) << "length " << message.size();
        ReferenceSipHash reference{{}, 2, 4};
        // Only the reference's first word is compared, tying its finalization to libsodium; the
        // second word is checked through siphash_128.
        EXPECT_EQ(reference.hash(k0, k1, message)[0], expected[0]);
    }
}

TEST(SipHash, KeyHashesAreTheDocumentedBitSlices) {
    const SipHash128 hash = siphash13_128(0, 42, "/index.html");
    const KeyHashes slices = key_hashes("/index.html", 42);
    // g is the top 32 bits of the first word, f1 its low 32 bits and f2 the low 32 bits of the
    // second word.
    EXPECT_EQ(slices.g, uint32_t(hash.first >> 32));
    EXPECT_EQ(slices.f1, uint32_t(hash.first & 0xffffffff));
    EXPECT_EQ(slices.f2, uint32_t(hash.second & 0xffffffff));
}

TEST(DisplacedIndex, WrapsAtThirtyTwoBits) {
    // 0xffffffff * 2 + 3 + 0xffffffff wraps to 0 modulo 2^32; modulo 64-bit it would not.
    const KeyHashes hashes{0, 0xffffffffu, 0xffffffffu};
    // In 32 bits 0xffffffff * 2 is 0xfffffffe, adding 3 wraps to 1, adding 0xffffffff wraps to 0,
    // and 0 mod 7 is 0.
    EXPECT_EQ(displaced_index(hashes, {2, 3}, 7), 0u);
    // The pair's first value multiplies f1 and its second is added along with f2: 2 + 15 + 1 = 18,
    // and 18 mod 7 is 4.
    EXPECT_EQ(displaced_index(KeyHashes{0, 5, 1}, {3, 2}, 7), (2 + 5 * 3 + 1) % 7u);
}

// The smallest entry type: the key the table matches on and a value to tell entries apart.
struct Named {
    std::string_view key;
    int value;
};

TEST(PerfectHashTable, EmptyDisplacementsFindNothing) {
    constexpr Named entries[] = {{"/index.html", 1}};
    PerfectHashTable<Named> table{{}, entries, 7};
    // With no pairs there is nothing for g to select, so find returns null even though the key is
    // stored.
    EXPECT_EQ(table.find("/index.html"), nullptr);
}

TEST(PerfectHashTable, OnlyTheOneCandidateIsCompared) {
    // With one pair (0, 0) every key lands on f2 mod 2; a key stored at the other index
    // is not found, since no second candidate is tried.
    const uint64_t hash_key = 99;
    const std::size_t slot = key_hashes("/a", hash_key).f2 % 2;
    constexpr Displacement pairs[] = {{0, 0}};
    // Filling both slots with another key means the lookup can succeed only through the slot
    // computed above.
    Named entries[2] = {{"/other", 0}, {"/other", 0}};
    entries[slot] = {"/a", 1};
    PerfectHashTable<Named> found{pairs, entries, hash_key};
    ASSERT_NE(found.find("/a"), nullptr);
    EXPECT_EQ(found.find("/a")->value, 1);

    // The table sees the swap, so it refers to the entries array rather than holding a copy, and
    // the key now sits in the slot find does not check.
    std::swap(entries[0], entries[1]);
    EXPECT_EQ(found.find("/a"), nullptr);
}

}  // namespace
}  // namespace vt

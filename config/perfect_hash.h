#pragma once

// The hash-and-displace lookup of the embedded page tables. Header-only: the build-time
// generator and the program must compute exactly the same indices.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vt {

struct SipHash128 {
    uint64_t first = 0;
    uint64_t second = 0;
    bool operator==(const SipHash128&) const = default;
};

// SipHash in its 128-bit form with `CompressionRounds` and `FinalizationRounds`
// (SipHash-1-3 for the tables; 2-4 is the reference form other libraries implement).
template <int CompressionRounds, int FinalizationRounds>
constexpr SipHash128 siphash_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
    auto rotl = [](uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); };
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dULL ^ 0xee;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    auto compress = [&](uint64_t word) {
        v3 ^= word;
        for (int i = 0; i < CompressionRounds; ++i) {
            round();
        }
        v0 ^= word;
    };
    const std::size_t full = bytes.size() / 8 * 8;
    for (std::size_t offset = 0; offset < full; offset += 8) {
        uint64_t word = 0;
        for (int i = 0; i < 8; ++i) {
            word |= uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
        }
        compress(word);
    }
    uint64_t last = uint64_t(bytes.size() & 0xff) << 56;
    for (std::size_t i = full; i < bytes.size(); ++i) {
        last |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * (i - full));
    }
    compress(last);
    SipHash128 out;
    v2 ^= 0xee;
    for (int i = 0; i < FinalizationRounds; ++i) {
        round();
    }
    out.first = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    for (int i = 0; i < FinalizationRounds; ++i) {
        round();
    }
    out.second = v0 ^ v1 ^ v2 ^ v3;
    return out;
}

constexpr SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
    return siphash_128<1, 3>(k0, k1, bytes);
}

// The three 32-bit values a key's position is computed from.
struct KeyHashes {
    uint32_t g = 0;
    uint32_t f1 = 0;
    uint32_t f2 = 0;
};

constexpr KeyHashes key_hashes(std::string_view key, uint64_t hash_key) {
    const SipHash128 hash = siphash13_128(0, hash_key, key);
    return KeyHashes{static_cast<uint32_t>(hash.first >> 32), static_cast<uint32_t>(hash.first),
                     static_cast<uint32_t>(hash.second)};
}

struct Displacement {
    uint32_t d1 = 0;
    uint32_t d2 = 0;
};

// Entry index of a key under one displacement pair; arithmetic wraps at 2^32.
constexpr std::size_t displaced_index(const KeyHashes& hashes, Displacement displacement,
                                      std::size_t entry_count) {
    const uint32_t mixed = displacement.d2 + hashes.f1 * displacement.d1 + hashes.f2;
    return mixed % entry_count;
}

// A perfect-hash map over static data. `Entry` has a `key` member (std::string_view).
template <class Entry>
struct PerfectHashTable {
    std::span<const Displacement> displacements;
    std::span<const Entry> entries;
    uint64_t hash_key = 0;

    // The one candidate entry for `key`, when its key is byte-for-byte equal; the key is
    // not normalised and no second candidate is tried.
    constexpr const Entry* find(std::string_view key) const {
        if (displacements.empty() || entries.empty()) {
            return nullptr;
        }
        const KeyHashes hashes = key_hashes(key, hash_key);
        const Displacement displacement = displacements[hashes.g % displacements.size()];
        const Entry& candidate = entries[displaced_index(hashes, displacement, entries.size())];
        return candidate.key == key ? &candidate : nullptr;
    }
};

}  // namespace vt

#ifndef FC_TESTS_COMMON_BITHASH_H
#define FC_TESTS_COMMON_BITHASH_H

#include <cstdint>
#include <cstring>
#include <vector>

/// FNV-1a over the bytes of 32-bit words, low byte first, so that a pinned
/// hash is the same on every platform whatever its byte order.
inline std::uint64_t hashWord(std::uint32_t word, std::uint64_t h) {
    for (int i = 0; i < 4; ++i) {
        h ^= (word >> (8 * i)) & 0xFFu;
        h *= 1099511628211ull;
    }
    return h;
}

constexpr std::uint64_t kBitHashSeed = 1469598103934665603ull;

/// FNV-1a over the bit patterns of the floats, to pin results across platforms.
inline std::uint64_t bitHash(const std::vector<float>& v, std::uint64_t h = kBitHashSeed) {
    for (float x : v) {
        std::uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        h = hashWord(b, h);
    }
    return h;
}

#endif  // FC_TESTS_COMMON_BITHASH_H

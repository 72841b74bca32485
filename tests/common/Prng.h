#ifndef FC_TESTS_COMMON_PRNG_H
#define FC_TESTS_COMMON_PRNG_H

#include <cstdint>

/// Small deterministic generator (splitmix64) for test and benchmark data.
/// Its output is the same on every platform and standard library, unlike the
/// std::*_distribution adaptors.
class Prng {
public:
    explicit Prng(uint64_t seed) : m_state(seed) {}

    uint64_t next64() {
        m_state += 0x9E3779B97F4A7C15ull;
        uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint32_t nextU32() { return static_cast<uint32_t>(next64() >> 32); }

    /// Uniform in 0 .. n-1 (n > 0); the slight modulo bias does not matter for tests.
    uint32_t below(uint32_t n) { return nextU32() % n; }

    /// Uniform in [0, 1): 24 random bits, so every value is exact in float.
    float nextFloat() { return static_cast<float>(next64() >> 40) * (1.0f / 16777216.0f); }

    /// Uniform in [lo, hi).
    float uniform(float lo, float hi) { return lo + (hi - lo) * nextFloat(); }

private:
    uint64_t m_state;
};

#endif  // FC_TESTS_COMMON_PRNG_H

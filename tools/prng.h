#ifndef FC_TOOLS_PRNG_H
#define FC_TOOLS_PRNG_H

// The project's deterministic generators: the demo's synthetic gallery, the
// tests and the benchmarks draw from these. Their output depends on nothing
// but the seed, unlike the standard library's distributions, which differ
// between implementations. Each stream is pinned by what was generated from
// it, so neither may change.

#include <cstdint>

/// One splitmix64 step: advances `state` by the golden-ratio increment and
/// returns the mixed value.
inline std::uint64_t splitMix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// The splitmix64 stream: the tests' and benchmarks' data.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next64() { return splitMix64(m_state); }

    std::uint32_t nextU32() { return static_cast<std::uint32_t>(next64() >> 32); }

    /// Uniform in 0 .. n-1 (n > 0); the slight modulo bias does not matter for tests.
    std::uint32_t below(std::uint32_t n) { return nextU32() % n; }

    /// Uniform in [0, 1): 24 random bits, so every value is exact in float.
    float nextFloat() { return static_cast<float>(next64() >> 40) * (1.0f / 16777216.0f); }

    /// Uniform in [lo, hi).
    float uniform(float lo, float hi) { return lo + (hi - lo) * nextFloat(); }

private:
    std::uint64_t m_state;
};

/// xorshift64* seeded through one splitmix64 step: the synthetic gallery's
/// stream, and the tool tests' random values.
class XorShift64Star {
public:
    explicit XorShift64Star(std::uint64_t seed) {
        // The splitmix step spreads small seeds over all bits; xorshift
        // needs a non-zero state.
        const std::uint64_t z = splitMix64(seed);
        m_state = z != 0 ? z : 0x2545F4914F6CDD1Dull;
    }

    std::uint64_t nextBits() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }

    /// Uniform in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(nextBits() >> 11) * (1.0 / 9007199254740992.0); }

    /// Uniform in [lo, hi).
    double between(double lo, double hi) { return lo + (hi - lo) * unit(); }

    /// Uniform integer in lo .. hi, both included (lo <= hi, small ranges).
    int pick(int lo, int hi) {
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1u;
        return lo + static_cast<int>(nextBits() % span);
    }

private:
    std::uint64_t m_state;
};

/// Seed of a sub-stream: mixes a base seed with a stream number, so that
/// each person and each image gets a generator of its own.
inline std::uint64_t mixSeed(std::uint64_t base, std::uint64_t stream) {
    return base * 0x100000001B3ull ^ (stream + 0x632BE59BD9B4E019ull) * 0x9E3779B97F4A7C15ull;
}

#endif  // FC_TOOLS_PRNG_H

#ifndef FC_TOOLS_PRNG_H
#define FC_TOOLS_PRNG_H

// The tool's own deterministic generator (xorshift64* seeded through a
// splitmix step). Its output depends on nothing but the seed, unlike the
// standard library's distributions, which differ between implementations.

#include <cstdint>

namespace fctool {

class Prng {
public:
    explicit Prng(std::uint64_t seed) {
        // One splitmix64 step spreads small seeds over all bits; xorshift
        // needs a non-zero state.
        std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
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

}  // namespace fctool

#endif  // FC_TOOLS_PRNG_H

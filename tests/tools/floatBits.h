#ifndef FC_TESTS_TOOLS_FLOATBITS_H
#define FC_TESTS_TOOLS_FLOATBITS_H

// Helpers of the bit-exact round-trip tests.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tools/prng.h"

namespace fctool {

inline std::uint32_t bits(float x) {
    std::uint32_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

/// A float of random bits: every exponent, subnormals included; never
/// infinite or NaN.
inline float randomFiniteFloat(XorShift64Star& prng) {
    float x = 0.0f;
    do {
        const auto b = static_cast<std::uint32_t>(prng.nextBits() >> 32);
        std::memcpy(&x, &b, sizeof x);
    } while (!std::isfinite(x));
    return x;
}

}  // namespace fctool

#endif  // FC_TESTS_TOOLS_FLOATBITS_H

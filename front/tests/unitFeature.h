#ifndef FC_FRONT_TESTS_UNITFEATURE_H
#define FC_FRONT_TESTS_UNITFEATURE_H

// A unit feature of pseudo-random values, like an embedding's output, from a
// small LCG of our own: the same values on every platform.

#include <cmath>
#include <cstdint>
#include <vector>

#include "front/clusterRules.h"

namespace fcfront {

inline std::vector<float> unitFeature(std::uint32_t seed) {
    std::vector<float> f(kFeatureLength);
    double norm = 0;
    for (float& v : f) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        norm += static_cast<double>(v) * v;
    }
    for (float& v : f) v = static_cast<float>(v / std::sqrt(norm));
    return f;
}

}  // namespace fcfront

#endif  // FC_FRONT_TESTS_UNITFEATURE_H

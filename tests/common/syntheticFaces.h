#ifndef FC_TESTS_COMMON_SYNTHETICFACES_H
#define FC_TESTS_COMMON_SYNTHETICFACES_H

// Synthetic face embeddings shaped like a real gallery's, and the BCubed
// score of a clustering against the truth.
//
// Persons have uneven sizes (a long tail of small persons, some single
// faces). Each person has a centre direction sharing a common component with
// every other (cross-person cosine of centres about 0.2), and one in eight
// persons looks like an earlier one (centre cosine about 0.5). A face is
// sqrt(a) centre + sqrt(1 - a) noise, a uniform in [0.6, 0.8], so two faces of
// one person have cosine about 0.7 +- 0.1 and of two persons mostly 0.0-0.3,
// with a tail to 0.4 for look-alikes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tools/prng.h"

namespace synthetic {

constexpr int kDim = 256;

struct Face {
    int id = 0;
    int person = 0;
    std::vector<float> feature;
};

/// A random unit vector in the first dims components (the rest 0): random
/// directions in d dimensions have cosines of spread 1 / sqrt(d).
inline std::vector<float> unitNoise(SplitMix64& rng, int dims = kDim) {
    // Sum of uniforms: close enough to Gaussian for a random direction.
    std::vector<float> v(kDim, 0.0f);
    double norm = 0.0;
    for (int j = 0; j < dims; ++j) {
        float& x = v[j];
        x = rng.uniform(-1.0f, 1.0f) + rng.uniform(-1.0f, 1.0f) + rng.uniform(-1.0f, 1.0f);
        norm += static_cast<double>(x) * x;
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= scale;
    return v;
}

inline std::vector<float> blend(const std::vector<float>& a, float wa, const std::vector<float>& b,
                                float wb) {
    std::vector<float> v(kDim);
    double norm = 0.0;
    for (int j = 0; j < kDim; ++j) {
        v[j] = wa * a[j] + wb * b[j];
        norm += static_cast<double>(v[j]) * v[j];
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= scale;
    return v;
}

/// The score shape of a gallery. A person's centre is blend(common,
/// commonWeight, own direction, ownWeight), one in lookAlikeEvery persons
/// blended with an earlier one's (0: none); a face is sqrt(a) centre +
/// sqrt(1 - a) noise with a uniform in [ownLow, ownHigh). Directions and
/// noise lie in the first dims components.
struct Shape {
    const char* name;
    int dims;
    float commonWeight;
    float ownWeight;
    std::uint32_t lookAlikeEvery;
    float ownLow, ownHigh;
    bool realSizes;  ///< 55 % single faces, as real galleries; else one in six
};

/// Same person 0.7 +- 0.1, different persons mostly 0.0-0.3 with look-alikes
/// to 0.4; persons of 1 to 40 faces, one in six single.
inline constexpr Shape kLookAlike{"look-alike", kDim, 0.45f, 0.9f, 8, 0.6f, 0.8f, false};
/// A model whose persons lie apart: same person 0.70 +- 0.13, different
/// persons 0.00 +- 0.17, persons' mean features near orthogonal.
inline constexpr Shape kModelA{"model A", 34, 0.0f, 1.0f, 0, 0.45f, 0.95f, true};
/// A model whose scores sit on a shifted scale: same person 0.73 +- 0.08,
/// different persons 0.43 +- 0.08, and persons' mean features closer still
/// (0.52 on average, 99th percentile 0.71), so that means look alike.
inline constexpr Shape kModelB{"model B", 64, 0.76f, 0.65f, 0, 0.6f, 0.88f, true};

namespace detail {

inline int personSize(SplitMix64& rng, bool realSizes) {
    if (realSizes) {
        // 55 % single faces, 36.5 % 2 .. 8, the rest 9 .. 25 skewed small.
        const float u = rng.nextFloat();
        if (u < 0.55f) return 1;
        if (u < 0.915f) return 2 + static_cast<int>(rng.below(7));
        const int a = static_cast<int>(rng.below(17));
        const int b = static_cast<int>(rng.below(17));
        return 9 + std::min(a, b);
    }
    // One in six a single face, the rest 2 .. 4 + a long tail to 40.
    const uint32_t roll = rng.below(6);
    int size = roll == 0 ? 1 : 2 + static_cast<int>(rng.below(3));
    if (roll >= 4) size += static_cast<int>(rng.below(36));
    return size;
}

}  // namespace detail

/// n faces of persons of uneven sizes with the score shape, shuffled, ids
/// firstId, firstId + 1, ... Same arguments, same faces, on every platform.
inline std::vector<Face> gallery(int n, const Shape& shape, std::uint64_t seed, int firstId = 0) {
    SplitMix64 rng(seed);
    const std::vector<float> common = unitNoise(rng, shape.dims);
    std::vector<std::vector<float>> centres;
    std::vector<int> person;
    while (static_cast<int>(person.size()) < n) {
        const int p = static_cast<int>(centres.size());
        std::vector<float> own =
            blend(common, shape.commonWeight, unitNoise(rng, shape.dims), shape.ownWeight);
        if (p > 0 && shape.lookAlikeEvery != 0 && rng.below(shape.lookAlikeEvery) == 0)
            own = blend(centres[rng.below(p)], 0.7f, own, 0.7f);
        centres.push_back(own);
        const int size = detail::personSize(rng, shape.realSizes);
        for (int k = 0; k < size && static_cast<int>(person.size()) < n; ++k) person.push_back(p);
    }
    // Fisher-Yates with our own generator.
    for (int i = n - 1; i > 0; --i) std::swap(person[i], person[rng.below(i + 1)]);
    std::vector<Face> faces(n);
    for (int i = 0; i < n; ++i) {
        const float a = rng.uniform(shape.ownLow, shape.ownHigh);
        faces[i].id = firstId + i;
        faces[i].person = person[i];
        faces[i].feature = blend(centres[person[i]], std::sqrt(a), unitNoise(rng, shape.dims),
                                 std::sqrt(1.0f - a));
    }
    return faces;
}

/// The look-alike shape: about n faces (exactly n), as gallery(n, kLookAlike, ...).
inline std::vector<Face> gallery(int n, std::uint64_t seed, int firstId = 0) {
    return gallery(n, kLookAlike, seed, firstId);
}

/// BCubed F of a clustering: cluster[i] is face i's cluster, -1 for a face in
/// none (each such face its own cluster); truth[i] its person.
inline double bcubedF(const std::vector<int>& cluster, const std::vector<int>& truth) {
    const std::size_t n = truth.size();
    std::map<int, int> clusterSize, personSize;
    std::map<std::pair<int, int>, int> both;
    std::vector<int> c(cluster);
    int single = -2;
    for (int& x : c)
        if (x < 0) x = single--;
    for (std::size_t i = 0; i < n; ++i) {
        ++clusterSize[c[i]];
        ++personSize[truth[i]];
        ++both[{c[i], truth[i]}];
    }
    double precision = 0.0, recall = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double common = both[{c[i], truth[i]}];
        precision += common / clusterSize[c[i]];
        recall += common / personSize[truth[i]];
    }
    precision /= static_cast<double>(n);
    recall /= static_cast<double>(n);
    return 2.0 * precision * recall / (precision + recall);
}

}  // namespace synthetic

#endif  // FC_TESTS_COMMON_SYNTHETICFACES_H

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

#include <cmath>
#include <cstddef>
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

inline std::vector<float> unitNoise(SplitMix64& rng) {
    // Sum of uniforms: close enough to Gaussian for a random direction.
    std::vector<float> v(kDim);
    double norm = 0.0;
    for (float& x : v) {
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

/// About n faces (exactly n) of persons of uneven sizes, shuffled, ids
/// firstId, firstId + 1, ...
inline std::vector<Face> gallery(int n, std::uint64_t seed, int firstId = 0) {
    SplitMix64 rng(seed);
    const std::vector<float> common = unitNoise(rng);
    std::vector<std::vector<float>> centres;
    std::vector<int> person;
    while (static_cast<int>(person.size()) < n) {
        const int p = static_cast<int>(centres.size());
        std::vector<float> own = blend(common, 0.45f, unitNoise(rng), 0.9f);
        if (p > 0 && rng.below(8) == 0) own = blend(centres[rng.below(p)], 0.7f, own, 0.7f);
        centres.push_back(own);
        // Sizes: one in six a single face, the rest 2 .. 4 + a long tail to 40.
        const uint32_t roll = rng.below(6);
        int size = roll == 0 ? 1 : 2 + static_cast<int>(rng.below(3));
        if (roll >= 4) size += static_cast<int>(rng.below(36));
        for (int k = 0; k < size && static_cast<int>(person.size()) < n; ++k) person.push_back(p);
    }
    // Fisher-Yates with our own generator.
    for (int i = n - 1; i > 0; --i) std::swap(person[i], person[rng.below(i + 1)]);
    std::vector<Face> faces(n);
    for (int i = 0; i < n; ++i) {
        const float a = rng.uniform(0.6f, 0.8f);
        faces[i].id = firstId + i;
        faces[i].person = person[i];
        faces[i].feature =
            blend(centres[person[i]], std::sqrt(a), unitNoise(rng), std::sqrt(1.0f - a));
    }
    return faces;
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

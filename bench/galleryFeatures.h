#ifndef FC_BENCH_GALLERYFEATURES_H
#define FC_BENCH_GALLERYFEATURES_H

// The synthetic galleries of the request benchmarks.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Prng.h"

namespace benchgallery {

constexpr int kFeatureLength = 256;
constexpr int kPersonSize = 10;  // faces per person in the synthetic galleries

/// Unit features scattered around one random direction per person, so that
/// the stand-in model's cosine similarity is high within a person and near 0
/// across persons. Features are back to back, kFeatureLength floats each.
inline std::vector<float> galleryFeatures(std::size_t n, std::uint64_t seed) {
    Prng rng(seed);
    const std::size_t persons = (n + kPersonSize - 1) / kPersonSize;
    std::vector<float> centres(persons * kFeatureLength);
    for (float& x : centres) x = rng.uniform(-1.0f, 1.0f);
    std::vector<float> features(n * kFeatureLength);
    for (std::size_t i = 0; i < n; ++i) {
        const float* centre = &centres[(i / kPersonSize) * kFeatureLength];
        float* f = &features[i * kFeatureLength];
        float norm = 0.0f;
        for (int j = 0; j < kFeatureLength; ++j) {
            f[j] = centre[j] + rng.uniform(-0.35f, 0.35f);
            norm += f[j] * f[j];
        }
        const float scale = 1.0f / std::sqrt(norm);
        for (int j = 0; j < kFeatureLength; ++j) f[j] *= scale;
    }
    return features;
}

}  // namespace benchgallery

#endif  // FC_BENCH_GALLERYFEATURES_H

#ifndef FC_TESTS_COMMON_GALLERYFEATURES_H
#define FC_TESTS_COMMON_GALLERYFEATURES_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "tools/prng.h"

constexpr int kGalleryFeatureLength = 256;

/// Unit features of a synthetic gallery, back to back, kGalleryFeatureLength
/// floats each: face i belongs to person personOfFace[i] (0 .. P-1) and lies
/// around that person's random direction, each value moved by up to
/// spreadOfPerson[p], so the stand-in model's cosine similarity is high
/// within a tight person and near 0 across persons. Draws first every
/// person's direction, then each face's offsets in face order.
inline std::vector<float> galleryFeatures(SplitMix64& rng, const std::vector<int>& personOfFace,
                                          const std::vector<float>& spreadOfPerson) {
    constexpr int d = kGalleryFeatureLength;
    std::vector<float> centres(spreadOfPerson.size() * d);
    for (float& x : centres) x = rng.uniform(-1.0f, 1.0f);
    std::vector<float> features(personOfFace.size() * d);
    for (std::size_t i = 0; i < personOfFace.size(); ++i) {
        const std::size_t p = static_cast<std::size_t>(personOfFace[i]);
        const float* centre = &centres[p * d];
        const float spread = spreadOfPerson[p];
        float* f = &features[i * d];
        float norm = 0.0f;
        for (int j = 0; j < d; ++j) {
            f[j] = centre[j] + rng.uniform(-spread, spread);
            norm += f[j] * f[j];
        }
        const float scale = 1.0f / std::sqrt(norm);
        for (int j = 0; j < d; ++j) f[j] *= scale;
    }
    return features;
}

#endif  // FC_TESTS_COMMON_GALLERYFEATURES_H

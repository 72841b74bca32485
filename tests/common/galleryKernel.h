#ifndef FC_TESTS_COMMON_GALLERYKERNEL_H
#define FC_TESTS_COMMON_GALLERYKERNEL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/syntheticGallery.h"
#include "tools/prng.h"

// What spectral clustering hands to the eigensolver for a gallery: a face
// kernel of persons (runs of 1 to maxPhotos similar rows), similarities below
// 0.7 cut to 0, degree-normalised (s_i w_ij s_j) and symmetrised. n x n,
// row-major. Same-person similarities are drawn from [0.72, 0.98), others
// from [crossLow, crossHigh).
inline std::vector<float> normalisedGalleryKernel(SplitMix64& rng, int n, int maxPhotos,
                                                  float crossLow, float crossHigh) {
    std::vector<int> person(n);
    for (int i = 0, id = 0; i < n; ++id) {
        const int size = 1 + static_cast<int>(rng.below(maxPhotos));
        for (int k = 0; k < size && i < n; ++k) person[i++] = id;
    }
    std::vector<float> w(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            float x = 1.0f;
            if (i != j)
                x = person[i] == person[j] ? rng.uniform(0.72f, 0.98f)
                                           : rng.uniform(crossLow, crossHigh);
            if (x < 0.7f) x = 0.0f;
            w[i * n + j] = w[j * n + i] = x;
        }
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i) {
        float d = 0.0f;
        for (int j = 0; j < n; ++j) d += w[i * n + j];
        s[i] = 1.0f / std::sqrt(d);
    }
    std::vector<float> l(w.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) l[i * n + j] = s[i] * w[i * n + j] * s[j];
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            l[i * n + j] = l[j * n + i] = 0.5f * (l[i * n + j] + l[j * n + i]);
    return l;
}

// The degree-normalised kernel spectral clustering hands to the eigensolver
// for a synthetic gallery shaped like one face model's scores: the scores
// (cosine + 1) / 2 of the features, those below the leader cut set to 0 (1 on
// the diagonal), then s_i w_ij s_j. n x n, row-major, exactly symmetric.
inline std::vector<float> modelGalleryKernel(std::size_t n, GalleryModel model,
                                             std::uint64_t seed = 5) {
    constexpr float kCut = 0.7f;
    const SyntheticGallery g = syntheticGallery(n, model, seed);
    const std::size_t d = g.features.size() / n;
    std::vector<float> w(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            float c = 0.0f;
            for (std::size_t k = 0; k < d; ++k) c += g.features[i * d + k] * g.features[j * d + k];
            const float score = i == j ? 1.0f : 0.5f * (c + 1.0f);
            w[i * n + j] = w[j * n + i] = score < kCut ? 0.0f : score;
        }
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        float deg = 0.0f;
        for (std::size_t j = 0; j < n; ++j) deg += w[i * n + j];
        s[i] = 1.0f / std::sqrt(deg);
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) w[i * n + j] = s[i] * w[i * n + j] * s[j];
    return w;
}

// A symmetric n x n matrix of entries uniform in [-1, 1), row-major.
inline std::vector<float> randomSymmetric(SplitMix64& rng, int n) {
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = rng.uniform(-1.0f, 1.0f);
    return a;
}

#endif  // FC_TESTS_COMMON_GALLERYKERNEL_H

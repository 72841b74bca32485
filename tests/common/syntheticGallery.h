#ifndef FC_TESTS_COMMON_SYNTHETICGALLERY_H
#define FC_TESTS_COMMON_SYNTHETICGALLERY_H

// Synthetic galleries shaped like real ones, for the whole-request benchmark
// and the request-level tests. Persons: 55 % single faces, the others 2 .. 8
// faces (36.5 %) or 9 .. 25 (8.5 %), so that 2,500 faces hold about 700
// persons with median 1, 90th percentile 8 and largest about 25. Features are
// 256 floats whose cosine (the stand-in model's matching score) has the shape
// of a real model:
//  - Separated: same person 0.70 +- 0.13, different persons 0.00 +- 0.17;
//  - Dense:     same person 0.72 +- 0.07, different persons 0.43 +- 0.08.
// A face is sqrt(g) C + sqrt(1 - g) (s P + sqrt(1 - s^2) E): C shared by all
// faces, P the person's direction, E the face's own, each a random unit
// vector in the first 34 (separated) or 80 (dense) components (random
// directions in d dimensions have cosines of spread 1 / sqrt(d)); s is drawn
// per face. Only +, *, / and sqrt are used, so the features are the same bits
// on every platform.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/prng.h"

enum class GalleryModel { Separated, Dense };

struct SyntheticGallery {
    std::vector<float> features;  ///< faces x 256, back to back
    std::vector<int> person;      ///< the true person of each face
    int persons = 0;
};

namespace gallerydetail {

constexpr int kFeatureLength = 256;

// Approximately standard normal: the sum of four uniforms, centred and scaled
// to unit variance (no transcendental function, so no libm differences).
inline float gaussian(SplitMix64& rng) {
    float s = 0.0f;
    for (int i = 0; i < 4; ++i) s += rng.nextFloat();
    return (s - 2.0f) * 1.7320508f;
}

inline void randomUnit(SplitMix64& rng, int dims, float* out) {
    float norm = 0.0f;
    for (int i = 0; i < dims; ++i) {
        out[i] = gaussian(rng);
        norm += out[i] * out[i];
    }
    const float scale = 1.0f / std::sqrt(norm);
    for (int i = 0; i < dims; ++i) out[i] *= scale;
}

inline int personSize(SplitMix64& rng) {
    const float u = rng.nextFloat();
    if (u < 0.55f) return 1;
    if (u < 0.915f) return 2 + static_cast<int>(rng.below(7));
    const int a = static_cast<int>(rng.below(17));
    const int b = static_cast<int>(rng.below(17));
    return 9 + (a < b ? a : b);  // skewed towards the small end, largest 25
}

}  // namespace gallerydetail

/// n faces of persons drawn in turn (the last one cut to fit), faces of one
/// person next to each other. Same seed and model, same gallery.
inline SyntheticGallery syntheticGallery(std::size_t n, GalleryModel model, std::uint64_t seed) {
    using namespace gallerydetail;
    const bool dense = model == GalleryModel::Dense;
    const int dims = dense ? 80 : 34;
    const float common = dense ? 0.43f : 0.0f;  // g
    // sqrt(r) of each face is uniform in [low, low + width): the spread of
    // the same-person cosine beyond what random directions give.
    const float ownLow = dense ? 0.55f : 0.66f;
    const float ownWidth = dense ? 0.35f : 0.34f;
    const float cWeight = std::sqrt(common);
    const float rest = std::sqrt(1.0f - common);

    SplitMix64 rng(seed);
    SyntheticGallery g;
    g.features.assign(n * kFeatureLength, 0.0f);
    g.person.reserve(n);
    std::vector<float> shared(dims), personDir(dims), faceDir(dims);
    randomUnit(rng, dims, shared.data());
    std::size_t face = 0;
    while (face < n) {
        randomUnit(rng, dims, personDir.data());
        const int size = personSize(rng);
        for (int k = 0; k < size && face < n; ++k, ++face) {
            randomUnit(rng, dims, faceDir.data());
            const float s = ownLow + ownWidth * rng.nextFloat();
            const float pWeight = rest * s;
            const float eWeight = rest * std::sqrt(1.0f - s * s);
            float* f = &g.features[face * kFeatureLength];
            for (int i = 0; i < dims; ++i)
                f[i] = cWeight * shared[i] + pWeight * personDir[i] + eWeight * faceDir[i];
            g.person.push_back(g.persons);
        }
        ++g.persons;
    }
    return g;
}

/// n faces of `persons` tight persons, face i of person i % persons: each
/// face its person's random unit direction in all 256 components plus
/// Gaussian noise of standard deviation `noise` per value, then normalised.
/// Different persons' cosines spread by only 1 / 16, so no pair of persons
/// is linked by the kernel: it falls apart into one block per person, and
/// the normalised kernel's leading eigenvalue 1 is repeated once per block.
/// Same seed, same gallery.
inline SyntheticGallery interleavedGallery(std::size_t n, int persons, float noise,
                                           std::uint64_t seed) {
    using namespace gallerydetail;
    SplitMix64 rng(seed);
    SyntheticGallery g;
    g.persons = persons;
    const std::size_t p = static_cast<std::size_t>(persons);
    std::vector<float> directions(p * kFeatureLength);
    for (std::size_t q = 0; q < p; ++q)
        randomUnit(rng, kFeatureLength, &directions[q * kFeatureLength]);
    g.features.assign(n * kFeatureLength, 0.0f);
    g.person.resize(n);
    for (std::size_t face = 0; face < n; ++face) {
        const std::size_t q = face % p;
        g.person[face] = static_cast<int>(q);
        float* f = &g.features[face * kFeatureLength];
        float norm = 0.0f;
        for (int i = 0; i < kFeatureLength; ++i) {
            f[i] = directions[q * kFeatureLength + i] + noise * gaussian(rng);
            norm += f[i] * f[i];
        }
        const float scale = 1.0f / std::sqrt(norm);
        for (int i = 0; i < kFeatureLength; ++i) f[i] *= scale;
    }
    return g;
}

/// Pairwise F-measure of a labelling against the truth: precision and recall
/// over the pairs of faces put together. label -1 (no cluster) pairs with
/// nothing; a single-face person has no pair to find.
inline double pairwiseF(const std::vector<int>& truth, const std::vector<int>& label) {
    long long together = 0, found = 0, both = 0;
    const std::size_t n = truth.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const bool t = truth[i] == truth[j];
            const bool l = label[i] >= 0 && label[i] == label[j];
            together += t;
            found += l;
            both += t && l;
        }
    if (both == 0) return 0.0;
    const double precision = static_cast<double>(both) / static_cast<double>(found);
    const double recall = static_cast<double>(both) / static_cast<double>(together);
    return 2.0 * precision * recall / (precision + recall);
}

#endif  // FC_TESTS_COMMON_SYNTHETICGALLERY_H

#ifndef FC_TESTS_COMMON_GALLERYKERNEL_H
#define FC_TESTS_COMMON_GALLERYKERNEL_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/Prng.h"

// What spectral clustering hands to the eigensolver for a gallery: a face
// kernel of persons (runs of 1 to maxPhotos similar rows), similarities below
// 0.7 cut to 0, degree-normalised (s_i w_ij s_j) and symmetrised. n x n,
// row-major. Same-person similarities are drawn from [0.72, 0.98), others
// from [crossLow, crossHigh).
inline std::vector<float> normalisedGalleryKernel(Prng& rng, int n, int maxPhotos, float crossLow,
                                                  float crossHigh) {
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

// A symmetric n x n matrix of entries uniform in [-1, 1), row-major.
inline std::vector<float> randomSymmetric(Prng& rng, int n) {
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = rng.uniform(-1.0f, 1.0f);
    return a;
}

#endif  // FC_TESTS_COMMON_GALLERYKERNEL_H

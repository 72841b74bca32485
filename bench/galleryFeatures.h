#ifndef FC_BENCH_GALLERYFEATURES_H
#define FC_BENCH_GALLERYFEATURES_H

// The synthetic galleries of the request benchmarks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/galleryFeatures.h"
#include "tools/prng.h"

namespace benchgallery {

constexpr int kFeatureLength = kGalleryFeatureLength;
constexpr int kPersonSize = 10;  // faces per person in the synthetic galleries

/// n unit features of persons of kPersonSize faces each, every value moved by
/// up to 0.35 around its person's direction, back to back.
inline std::vector<float> galleryFeatures(std::size_t n, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<int> personOfFace(n);
    for (std::size_t i = 0; i < n; ++i) personOfFace[i] = static_cast<int>(i / kPersonSize);
    const std::vector<float> spreads((n + kPersonSize - 1) / kPersonSize, 0.35f);
    return ::galleryFeatures(rng, personOfFace, spreads);
}

}  // namespace benchgallery

#endif  // FC_BENCH_GALLERYFEATURES_H

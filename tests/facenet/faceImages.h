#ifndef FC_TESTS_FACENET_FACEIMAGES_H
#define FC_TESTS_FACENET_FACEIMAGES_H

// Colour frames of drawn faces for the face network's tests: the stand-in
// tests' drawn faces, tinted differently per plane, so that the three
// planes differ as a photo's do.

#include <vector>

#include "model/NXFM.h"
#include "model/syntheticFaces.h"

namespace facetest {

struct Frame {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> b, g, r;
};

/// Person `index` drawn at w x h, with `noise` jitter (seeded by seed).
inline Frame drawnFace(int index, int w, int h, std::uint64_t seed, int noise) {
    SplitMix64 prng(seed);
    const std::vector<unsigned char> luma =
        synthetic::drawLuma(w, h, synthetic::person(index, w, h), 0, &prng, noise);
    Frame f{w, h, luma, luma, luma};
    for (std::size_t i = 0; i < luma.size(); ++i) {
        f.r[i] = static_cast<unsigned char>(luma[i] * 9 / 10 + 25);  // skin: more red, less blue
        f.g[i] = static_cast<unsigned char>(luma[i] * 8 / 10 + 15);
        f.b[i] = static_cast<unsigned char>(luma[i] * 7 / 10 + (i % 7));
    }
    return f;
}

}  // namespace facetest

#endif  // FC_TESTS_FACENET_FACEIMAGES_H

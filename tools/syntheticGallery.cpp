#include "tools/syntheticGallery.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tools/prng.h"

namespace fctool {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kPersonSeed = 0x5EED0F6A11E7ull;  // the persons never change

// A face pattern is a sum of waves with whole numbers of cycles across the
// face, so that distinct frequencies are orthogonal over it: the persons
// differ in which frequencies they have, and their descriptors are far apart.
// Only low frequencies are used (at most sqrt(kMaxSquaredCycles) cycles), so
// the pattern is smooth and a rectangle off by a pixel still matches well.
constexpr int kWavesPerPerson = 3;
constexpr int kMaxSquaredCycles = 10;

// Per-image variation.
constexpr double kContrast = 80.0;  // grey levels of the full pattern swing
constexpr double kMinGain = 0.75;   // lighting: pattern gain
constexpr double kMaxGain = 1.25;
constexpr double kMaxOffset = 15.0;  // lighting: brightness offset, either way
constexpr double kExpression = 0.2;  // one extra wave, relative to the mean wave
constexpr double kNoise = 5.0;       // uniform pixel noise, either way
constexpr int kMaxPlacement = 8;     // face position in the frame, either way from the centre
// Detector error: the rectangle lies 0 .. kMaxJitter pixels right of and
// below the face's square, so two images' rectangles differ by at most that.
constexpr int kMaxJitter = 1;
constexpr int kFaceMargin = 4;  // pattern beyond the face's square, in pixels
static_assert((kFrameWidth - kFaceSize) / 2 >= kMaxPlacement + kFaceMargin &&
                  (kFrameHeight - kFaceSize) / 2 >= kMaxPlacement + kFaceMargin,
              "the face and its margin stay inside the frame");

constexpr double kBackground = 96.0;
constexpr unsigned char kNeutralChroma = 128;
constexpr unsigned char kSkinU = 118;  // a mild skin tone inside the face
constexpr unsigned char kSkinV = 140;

struct Wave {
    int cyclesX;
    int cyclesY;
    double amplitude;
    double phase;
};

struct Pattern {
    std::vector<Wave> waves;
    double scale;  // kContrast over the sum of amplitudes
};

// Every frequency (fx, fy) with fx^2 + fy^2 <= kMaxSquaredCycles, one of each
// pair (f, -f), which are the same wave.
constexpr bool inPool(int fx, int fy) {
    return (fx > 0 || (fx == 0 && fy > 0)) && fx * fx + fy * fy <= kMaxSquaredCycles;
}

constexpr int kMaxCycles = 3;  // the largest |fx| or |fy| that inPool admits
static_assert(!inPool(kMaxCycles + 1, 0) && !inPool(0, kMaxCycles + 1), "the loops cover the pool");

std::vector<std::pair<int, int>> frequencies() {
    std::vector<std::pair<int, int>> pool;
    for (int fx = 0; fx <= kMaxCycles; ++fx) {
        for (int fy = -kMaxCycles; fy <= kMaxCycles; ++fy) {
            if (inPool(fx, fy)) pool.emplace_back(fx, fy);
        }
    }
    return pool;
}

constexpr int poolSize() {
    int n = 0;
    for (int fx = 0; fx <= kMaxCycles; ++fx) {
        for (int fy = -kMaxCycles; fy <= kMaxCycles; ++fy) n += inPool(fx, fy) ? 1 : 0;
    }
    return n;
}
static_assert(kGalleryPersons * kWavesPerPerson <= poolSize(),
              "every person gets frequencies of its own");

Wave randomWave(XorShift64Star& prng, std::pair<int, int> f, double amplitude) {
    return Wave{f.first, f.second, amplitude, prng.between(0.0, kTwoPi)};
}

std::vector<Pattern> persons() {
    XorShift64Star prng(kPersonSeed);
    std::vector<std::pair<int, int>> pool = frequencies();
    // Fisher-Yates with our own generator; persons take disjoint slices.
    for (std::size_t i = pool.size() - 1; i > 0; --i) {
        std::swap(pool[i], pool[static_cast<std::size_t>(prng.pick(0, static_cast<int>(i)))]);
    }
    std::vector<Pattern> out;
    for (int p = 0; p < kGalleryPersons; ++p) {
        Pattern pattern;
        double sum = 0.0;
        for (int k = 0; k < kWavesPerPerson; ++k) {
            const std::pair<int, int> f = pool[static_cast<std::size_t>(p * kWavesPerPerson + k)];
            // Weaker the finer the wave, as in natural images: a shift of the
            // rectangle turns the phase of fine waves most.
            const double amplitude = prng.between(0.6, 1.0) / std::hypot(f.first, f.second);
            pattern.waves.push_back(randomWave(prng, f, amplitude));
            sum += amplitude;
        }
        pattern.scale = kContrast / sum;
        out.push_back(pattern);
    }
    return out;
}

double waveAt(const Wave& w, int u, int v) {
    return w.amplitude * std::cos(kTwoPi * (w.cyclesX * u + w.cyclesY * v) / kFaceSize + w.phase);
}

unsigned char toByte(double value) {
    return static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
}

GalleryImage render(const Pattern& person, XorShift64Star& prng) {
    const double gain = prng.between(kMinGain, kMaxGain);
    const double offset = prng.between(-kMaxOffset, kMaxOffset);
    const std::vector<std::pair<int, int>> pool = frequencies();
    double meanAmplitude = 0.0;
    for (const Wave& w : person.waves) meanAmplitude += w.amplitude / kWavesPerPerson;
    const Wave expression = randomWave(
        prng, pool[static_cast<std::size_t>(prng.pick(0, static_cast<int>(pool.size()) - 1))],
        kExpression * meanAmplitude);

    const int left = (kFrameWidth - kFaceSize) / 2 + prng.pick(-kMaxPlacement, kMaxPlacement);
    const int top = (kFrameHeight - kFaceSize) / 2 + prng.pick(-kMaxPlacement, kMaxPlacement);
    // The pattern runs a little past the face's square, as a head does past
    // a detector's box, so a rectangle off by a pixel still sees only face.
    const auto inFace = [&](int x, int y) {
        return x >= left - kFaceMargin && x < left + kFaceSize + kFaceMargin &&
               y >= top - kFaceMargin && y < top + kFaceSize + kFaceMargin;
    };

    GalleryImage image;
    const int chromaWidth = (kFrameWidth + 1) / 2;
    const int chromaHeight = (kFrameHeight + 1) / 2;
    const std::size_t lumaSize = static_cast<std::size_t>(kFrameWidth) * kFrameHeight;
    const std::size_t chromaSize = static_cast<std::size_t>(chromaWidth) * chromaHeight;
    image.frame.assign(lumaSize + 2 * chromaSize, kNeutralChroma);

    for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x) {
            double grey = kBackground;
            if (inFace(x, y)) {
                const int u = x - left;
                const int v = y - top;
                double pattern = waveAt(expression, u, v);
                for (const Wave& w : person.waves) pattern += waveAt(w, u, v);
                grey = 128.0 + offset + gain * person.scale * pattern;
            }
            grey += prng.between(-kNoise, kNoise);
            image.frame[static_cast<std::size_t>(y) * kFrameWidth + x] = toByte(grey);
        }
    }
    for (int cy = 0; cy < chromaHeight; ++cy) {
        for (int cx = 0; cx < chromaWidth; ++cx) {
            if (!inFace(2 * cx, 2 * cy)) continue;
            const std::size_t k = static_cast<std::size_t>(cy) * chromaWidth + cx;
            image.frame[lumaSize + k] = kSkinU;
            image.frame[lumaSize + chromaSize + k] = kSkinV;
        }
    }

    image.face.x = left + prng.pick(0, kMaxJitter);
    image.face.y = top + prng.pick(0, kMaxJitter);
    image.face.width = kFaceSize;
    image.face.height = kFaceSize;
    return image;
}

}  // namespace

std::vector<GalleryImage> renderGallery(std::uint64_t imageSeed, int imagesPerPerson,
                                        int firstFaceId) {
    const std::vector<Pattern> patterns = persons();
    std::vector<GalleryImage> images;
    int faceId = firstFaceId;
    for (int i = 0; i < imagesPerPerson; ++i) {
        for (int p = 0; p < kGalleryPersons; ++p) {
            // Each image has a generator of its own, so an image does not
            // change when the gallery is asked for more of them.
            XorShift64Star prng(mixSeed(mixSeed(imageSeed, static_cast<std::uint64_t>(p)),
                                        static_cast<std::uint64_t>(i)));
            GalleryImage image = render(patterns[static_cast<std::size_t>(p)], prng);
            image.faceId = faceId++;
            image.person = p;
            images.push_back(std::move(image));
        }
    }
    return images;
}

}  // namespace fctool

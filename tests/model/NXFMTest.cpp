// The stand-in model library on its own: initialisation text, the image
// descriptor against a plain reference, refusals, and matching.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "model/NXFM.h"
#include "model/syntheticFaces.h"
#include "tools/prng.h"

namespace {

// The two int extremes serve as rectangle edges below. Subtracting one from the other overflows
// int, so such a rectangle has to be clipped or compared before its width is formed.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// One image split by colour. Each plane holds w * h bytes row by row without padding, so pixel (x,
// y) is at y * w + x in all three.
struct Planes {
    int w = 0;
    int h = 0;
    std::vector<unsigned char> b, g, r;
};

// The same luma goes into all three planes. As the colour weights 29, 150 and 77 add up to 256, a
// grey pixel weighs exactly 256 times its luma.
Planes greyPlanes(const std::vector<unsigned char>& luma, int w, int h) {
    return {w, h, luma, luma, luma};
}

// The seed alone decides the pixels, so a failing case can be repeated. The three bytes of a pixel
// are drawn in turn from one generator; drawing plane by plane would give a different image for
// the same seed.
Planes randomPlanes(int w, int h, std::uint64_t seed) {
    SplitMix64 prng(seed);
    Planes p{w, h, {}, {}, {}};
    // The cast comes before the product, so the count is formed in std::size_t and not in int.
    const std::size_t n = static_cast<std::size_t>(w) * h;
    for (std::size_t k = 0; k < n; ++k) {
        p.b.push_back(static_cast<unsigned char>(prng.below(256)));
        p.g.push_back(static_cast<unsigned char>(prng.below(256)));
        p.r.push_back(static_cast<unsigned char>(prng.below(256)));
    }
    return p;
}

// Gives each test its own model, initialised with the plain text and so without a score map. Tests
// that vary the initialisation text use no fixture and create the model themselves.
class StandIn : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a model that is
    // not ready. TearDown still runs.
    void SetUp() override { ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0); }
    void TearDown() override { model.NX_FM_ReleaseAll(); }

    int extract(Planes& p, FaceRect rect, std::vector<float>& out) {
        // The buffer must have room for 256 floats before the call. The filler 7 cannot occur in a
        // unit-length descriptor, whose values lie within -1 and 1, so a value left unwritten
        // shows up in the comparisons.
        out.assign(256, 7.0f);
        return model.NX_FM_Feature_Extraction(nullptr, p.b.data(), p.g.data(), p.r.data(), p.w, p.h,
                                              rect, out.data());
    }
    // The same call with landmarks; the callers pass an array of 13 points.
    int extract(Planes& p, FaceRect rect, std::vector<float>& out, KTRZ13PT_KEY_POINT_2D* points) {
        out.assign(256, 7.0f);
        return model.NX_FM_Feature_Extraction(nullptr, p.b.data(), p.g.data(), p.r.data(), p.w, p.h,
                                              rect, out.data(), points);
    }
    // For calls that have to succeed. It uses EXPECT because the fatal ASSERT macros cannot be
    // used in a function that returns a value; after a failure the caller goes on with whatever
    // the buffer holds.
    std::vector<float> descriptor(Planes& p, FaceRect rect) {
        std::vector<float> out;
        EXPECT_EQ(extract(p, rect, out), 0);
        return out;
    }
    float match(std::vector<float>& a, std::vector<float>& b) {
        return model.NX_FM_Feature_Matching(a.data(), b.data());
    }

    NXFM model{};
};

// The descriptor from its definition, in double precision with fractional
// overlaps: cell u covers [left + u W/16, left + (u+1) W/16) of the clipped
// box, a pixel counts with the length it shares, rows alike.
std::vector<double> referenceDescriptor(const Planes& p, int left, int top, int right, int bottom) {
    // The box must already be clipped to the planes and not be empty, since the loops below index
    // pixels without any check. The sizes are doubles so that a sixteenth of them keeps its
    // fraction.
    const double bw = right - left;
    const double bh = bottom - top;
    std::vector<double> cells(256, 0.0);
    for (int v = 0; v < 16; ++v) {
        const double y0 = top + v * bh / 16, y1 = top + (v + 1) * bh / 16;
        for (int u = 0; u < 16; ++u) {
            const double x0 = left + u * bw / 16, x1 = left + (u + 1) * bw / 16;
            double sum = 0.0;
            for (int y = top; y < bottom; ++y) {
                // The shared length is the smaller end minus the larger start; zero or less means
                // that the row lies outside the cell.
                const double oy = std::fmin(y + 1.0, y1) - std::fmax(double(y), y0);
                if (oy <= 0) continue;
                for (int x = left; x < right; ++x) {
                    // With left = 4 and right = 9 a cell is 5/16 = 0.3125 wide. Cell 3 covers
                    // 4.9375 to 5.25, so pixel 4 counts with 0.0625 and pixel 5 with 0.25.
                    const double ox = std::fmin(x + 1.0, x1) - std::fmax(double(x), x0);
                    if (ox <= 0) continue;
                    const std::size_t k = static_cast<std::size_t>(y) * p.w + x;
                    // The weights add up to 256 and the sum is not divided by the cell's area.
                    // Both are factors common to all cells and cancel when the vector is scaled to
                    // unit length.
                    sum += ox * oy * (29.0 * p.b[k] + 150.0 * p.g[k] + 77.0 * p.r[k]);
                }
            }
            cells[v * 16 + u] = sum;
        }
    }
    // Taking away the mean removes a brightness offset, because all cells have the same area and
    // gain the same amount from it. Dividing by the length then removes the contrast factor.
    double mean = 0.0;
    for (double c : cells) mean += c / 256;
    double squares = 0.0;
    for (double& c : cells) {
        c -= mean;
        squares += c * c;
    }
    // A box without contrast would divide zero by zero here, so the reference is only for boxes
    // whose cells differ.
    for (double& c : cells) c /= std::sqrt(squares);
    return cells;
}

// The 64-bit FNV-1a hash over the bytes of the floats: xor first, then multiply. It tells apart
// bit patterns that compare equal, such as 0 and -0, and its value depends on the machine's byte
// order.
std::uint64_t fnv1a(const std::vector<float>& values) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t k = 0; k < values.size() * sizeof(float); ++k) {
        hash ^= bytes[k];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The plain form of the matching sums: lane l of 8 takes elements l, l+8, ...,
// folded pairwise, then combined in double and clamped; NaN for the inputs
// that score 0.
double referenceCosine(const float* a, const float* b) {
    // Float addition rounds at each step, so the order of the additions is part of the result.
    // Each lane gathers 32 products, and the pairwise folding must keep its brackets for the
    // bitwise comparisons in the tests to hold.
    auto dot = [](const float* x, const float* y) {
        float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int k = 0; k < 256; ++k) lane[k % 8] = lane[k % 8] + x[k] * y[k];
        return ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
               ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    };
    const float ab = dot(a, b), aa = dot(a, a), bb = dot(b, b);
    // Infinite sums come from finite input too: elements of 1e20 have squares of 1e40, beyond the
    // largest float of about 3.4e38. NaN tells the callers that there is no cosine, which a plain
    // 0 could not, as orthogonal vectors have the cosine 0.
    if (!std::isfinite(ab) || !std::isfinite(aa) || !std::isfinite(bb) || aa == 0 || bb == 0)
        return std::nan("");
    // The product needs double. For elements around 1e15 each sum is near 1e32 and their product
    // near 1e64, while for elements around 1e-20 the product would vanish in float.
    const double m = double(ab) / std::sqrt(double(aa) * double(bb));
    // Rounding can carry the quotient slightly past 1 or -1, hence the clamp.
    return std::fmax(-1.0, std::fmin(1.0, m));
}

float referenceMatch(const float* a, const float* b) {
    const double m = referenceCosine(a, b);
    return std::isnan(m) ? 0.0f : static_cast<float>(m);
}

// The score map as documented: clamp(a * cosine + b, -1, 1), in double,
// rounded to float once; 0 where the plain score has no cosine.
float referenceMapped(const float* x, const float* y, double a, double b) {
    // The map starts from the double cosine and not from the float of referenceMatch, which would
    // round twice. With a = 2 and b = -0.76 a cosine of 0.5 gives 0.24, and 0.9 gives 1.04,
    // clamped to 1.
    const double m = referenceCosine(x, y);
    if (std::isnan(m)) return 0.0f;
    return static_cast<float>(std::fmax(-1.0, std::fmin(1.0, a * m + b)));
}

TEST(StandInInit, AcceptsOnlyItsConfigName) {
    struct {
        const char* config;
        bool accepted;
    } cases[] = {
        {"standin-v1", true},   {nullptr, false},      {"", false},        {"standin-v2", false},
        {"standin-v1 ", false}, {"STANDIN-V1", false}, {"standin", false},
    };
    // The image is a proper face, so the extraction status below depends only on whether the text
    // was accepted.
    std::vector<unsigned char> luma = synthetic::drawLuma(32, 32, synthetic::person(0, 32, 32));
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        NXFM model{};
        const int status = model.NX_FM_Init(cases[i].config);
        EXPECT_EQ(status == 0, cases[i].accepted) << "case " << i;
        if (!cases[i].accepted) {
            EXPECT_EQ(status, -2) << "case " << i;
        }
        std::vector<float> out(256, 7.0f);
        // Extraction is tried after a refusal as well: status -1 shows that the model is not
        // ready, whereas -2 comes from the initialisation.
        const int extracted =
            model.NX_FM_Feature_Extraction(nullptr, luma.data(), luma.data(), luma.data(), 32, 32,
                                           FaceRect{0, 0, 32, 32}, out.data());
        EXPECT_EQ(extracted, cases[i].accepted ? 0 : -1) << "case " << i;
        EXPECT_EQ(model.NX_FM_ReleaseAll(), 0) << "case " << i;
    }
}

TEST(StandInInit, ReleaseOrRefusalEndsReadiness) {
    // Equal vectors of ones give 256 / sqrt(256 * 256), exactly 1. Matching has no status to
    // return, so the change from 1 to 0 is what shows that the model stopped being ready.
    std::vector<float> a(256, 1.0f), b(256, 1.0f);
    std::vector<unsigned char> luma = synthetic::drawLuma(32, 32, synthetic::person(0, 32, 32));
    std::vector<float> out(256);
    NXFM model{};
    ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0);
    EXPECT_EQ(model.NX_FM_Feature_Matching(a.data(), b.data()), 1.0f);
    EXPECT_NE(model.NX_FM_Init("other"), 0)
        << "a refused re-initialisation leaves it uninitialised";
    EXPECT_EQ(model.NX_FM_Feature_Matching(a.data(), b.data()), 0.0f);
    ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0);
    EXPECT_EQ(model.NX_FM_ReleaseAll(), 0);
    EXPECT_EQ(model.NX_FM_Feature_Matching(a.data(), b.data()), 0.0f);
    EXPECT_EQ(model.NX_FM_Feature_Extraction(nullptr, luma.data(), luma.data(), luma.data(), 32, 32,
                                             FaceRect{0, 0, 32, 32}, out.data()),
              -1);
}

TEST(StandInInit, ScoreMapTextsAreReadStrictly) {
    // Accepted texts with the map they stand for; the rows refused show each
    // rule: the words, the keys, the numbers and a > 0.
    const struct {
        const char* config;
        bool accepted;
        // The map expected from the text. Refused rows carry zeros that are not looked at.
        double a, b;
    } cases[] = {
        {"standin-v1 cosine a=2.0 b=-0.76", true, 2.0, -0.76},
        {"standin-v1 cosine b=-0.76 a=2", true, 2.0, -0.76},  // any order
        {"standin-v1 cosine a=1.5e0", true, 1.5, 0.0},        // b defaults to 0
        {"standin-v1 cosine b=0.25", true, 1.0, 0.25},        // a defaults to 1
        {"standin-v1 cosine", true, 1.0, 0.0},
        {"standin-v1 a=2", false, 0, 0},                 // no "cosine"
        {"standin-v1 sine a=2", false, 0, 0},            // another map
        {"standin-v2 cosine a=2", false, 0, 0},          // another model
        {"standin-v1 cosine c=1", false, 0, 0},          // unknown key
        {"standin-v1 cosine A=2", false, 0, 0},          // keys are lower case
        {"standin-v1 cosine ab=2", false, 0, 0},         // unknown key
        {"standin-v1 cosine a=2 a=2", false, 0, 0},      // repeated key
        {"standin-v1 cosine b=1 a=2 b=1", false, 0, 0},  // repeated key
        {"standin-v1 cosine a=", false, 0, 0},           // no number
        {"standin-v1 cosine a=two", false, 0, 0},        // not a number
        {"standin-v1 cosine a=2x", false, 0, 0},         // trailing text
        {"standin-v1 cosine a=2,5", false, 0, 0},        // decimal comma
        {"standin-v1 cosine a=+2", false, 0, 0},         // no sign '+'
        {"standin-v1 cosine a=0x2", false, 0, 0},        // no hexadecimal
        {"standin-v1 cosine a=0", false, 0, 0},          // a must be > 0
        {"standin-v1 cosine a=-2", false, 0, 0},         // a must be > 0
        {"standin-v1 cosine a=inf", false, 0, 0},        // not finite
        {"standin-v1 cosine b=nan", false, 0, 0},        // not finite
        {"standin-v1 cosine b=1e999", false, 0, 0},      // beyond double
        {"standin-v1 cosine a = 2", false, 0, 0},        // blanks around '='
        {"standin-v1  cosine a=2", false, 0, 0},         // two spaces
        {"standin-v1 cosine a=2 ", false, 0, 0},         // trailing space
        {"standin-v1 cosine\ta=2", false, 0, 0},         // a tab
        {"standin-v1 cosine ", false, 0, 0},             // trailing space
    };
    SplitMix64 prng(5);
    std::vector<float> x(256), y(256);
    for (int k = 0; k < 256; ++k) {
        x[k] = prng.uniform(-1.0f, 1.0f);
        // Adding noise of the same size as x puts the cosine near 0.7, well away from the 0 that a
        // refused model returns.
        y[k] = x[k] + prng.uniform(-1.0f, 1.0f);
    }
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        NXFM model{};
        // Another map is set first, so that values left over from it would show. For "b=0.25" the
        // scale must go back to 1: with the old 3 the score would be clamped to 1 instead of
        // coming out near 0.96.
        ASSERT_EQ(model.NX_FM_Init("standin-v1 cosine a=3 b=0.5"), 0);
        const int status = model.NX_FM_Init(cases[i].config);
        const float got = model.NX_FM_Feature_Matching(x.data(), y.data());
        if (cases[i].accepted) {
            EXPECT_EQ(status, 0) << "case " << i;
            EXPECT_EQ(got, referenceMapped(x.data(), y.data(), cases[i].a, cases[i].b))
                << "case " << i;
        } else {
            EXPECT_EQ(status, -2) << "case " << i;
            // Refused as a whole: no part of the text applies, the object
            // is left uninitialised, as after any refused text.
            EXPECT_EQ(got, 0.0f) << "case " << i;
        }
        EXPECT_EQ(model.NX_FM_ReleaseAll(), 0) << "case " << i;
    }
}

TEST(StandInInit, ScoreMapIsTheClampedAffineMapOfTheCosine) {
    const struct {
        const char* config;
        double a, b;
    } maps[] = {
        {"standin-v1 cosine a=2.0 b=-0.76", 2.0, -0.76},  // a model with a raised floor
        {"standin-v1 cosine a=0.5 b=0.3", 0.5, 0.3},
        {"standin-v1 cosine a=40 b=-20", 40.0, -20.0},  // clamps at both ends
        {"standin-v1 cosine a=1e-300 b=0.125", 1e-300, 0.125},
    };
    for (int i = 0; i < static_cast<int>(sizeof(maps) / sizeof(maps[0])); ++i) {
        NXFM model{};
        ASSERT_EQ(model.NX_FM_Init(maps[i].config), 0);
        SplitMix64 prng(900 + i);
        int clampedHigh = 0;
        int clampedLow = 0;
        for (int t = 0; t < 300; ++t) {
            std::vector<float> x(256), y(256);
            // The noise grows from 0.2 to 2.19 over 200 trials and then starts again, which
            // spreads the cosines from nearly 1 down to about 0.4.
            const float spread = 0.2f + 0.01f * static_cast<float>(t % 200);
            for (int k = 0; k < 256; ++k) {
                x[k] = prng.uniform(-1.0f, 1.0f);
                // In each seventh trial 2x is taken away, which makes y = -x plus noise and the
                // cosine negative.
                y[k] = x[k] + spread * prng.uniform(-1.0f, 1.0f) - (t % 7 == 0 ? 2.0f * x[k] : 0);
            }
            const float xy = model.NX_FM_Feature_Matching(x.data(), y.data());
            const float yx = model.NX_FM_Feature_Matching(y.data(), x.data());
            const float want = referenceMapped(x.data(), y.data(), maps[i].a, maps[i].b);
            // The bits are compared because == would take 0 and -0 for equal and could not confirm
            // two NaNs.
            EXPECT_EQ(std::memcmp(&xy, &yx, sizeof xy), 0) << "map " << i << " trial " << t;
            EXPECT_EQ(std::memcmp(&xy, &want, sizeof xy), 0)
                << "map " << i << " trial " << t << ": " << xy << " vs " << want;
            clampedHigh += xy == 1.0f;
            clampedLow += xy == -1.0f;
        }
        // With a = 40 and b = -20 the score reaches 1 from a cosine of 0.525 and -1 from 0.475
        // downwards. The counts prove that the trials reached both clamps and not just the steep
        // part between them.
        if (maps[i].a > 10) {
            EXPECT_GT(clampedHigh, 0) << "map " << i;
            EXPECT_GT(clampedLow, 0) << "map " << i;
        }
        // Vectors without a direction still score 0, whatever the map.
        std::vector<float> zero(256, 0.0f), one(256, 1.0f);
        // Were the map applied here, the result would be b, for example -0.76 for the first map.
        EXPECT_EQ(model.NX_FM_Feature_Matching(zero.data(), one.data()), 0.0f) << "map " << i;
        EXPECT_EQ(model.NX_FM_ReleaseAll(), 0);
    }
}

TEST_F(StandIn, DescriptorMatchesReferenceAndIsUnitLength) {
    struct {
        int w, h;
        FaceRect rect;
        int left, top, right, bottom;  // the rectangle clipped to the frame
    } cases[] = {
        {64, 48, {8, 4, 56, 44}, 8, 4, 56, 44},     // larger than 16 x 16, not a multiple
        {40, 40, {0, 0, 16, 16}, 0, 0, 16, 16},     // one pixel per cell
        {40, 40, {3, 5, 40, 28}, 3, 5, 40, 28},     // odd sizes, up to the frame edge
        {20, 20, {4, 2, 9, 13}, 4, 2, 9, 13},       // smaller than 16: pixels spread over cells
        {20, 20, {5, 5, 7, 6}, 5, 5, 7, 6},         // 2 x 1
        {30, 20, {-10, -4, 12, 30}, 0, 0, 12, 20},  // clipped on three sides
        {30, 20, {kIntMin, kIntMin, kIntMax, kIntMax}, 0, 0, 30, 20},
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        Planes p = randomPlanes(cases[i].w, cases[i].h, 100 + i);
        std::vector<float> out;
        ASSERT_EQ(extract(p, cases[i].rect, out), 0) << "case " << i;
        // In the 2 x 1 case columns 0 to 7 see only the first pixel and columns 8 to 15 only the
        // second, so each value is 1/16 or -1/16 and the 256 squares still add up to 1.
        const std::vector<double> want =
            referenceDescriptor(p, cases[i].left, cases[i].top, cases[i].right, cases[i].bottom);
        double squares = 0.0, sum = 0.0;
        for (int k = 0; k < 256; ++k) {
            // The model returns floats and the reference is computed in double, so they agree only
            // within a tolerance. The sum further down gets a wider one, since it gathers the
            // rounding of 256 values.
            EXPECT_NEAR(out[k], want[k], 2e-6) << "case " << i << " value " << k;
            squares += double(out[k]) * out[k];
            sum += out[k];
        }
        EXPECT_NEAR(squares, 1.0, 1e-6) << "case " << i;
        EXPECT_NEAR(sum, 0.0, 1e-5) << "case " << i;
        const FaceRect clipped{cases[i].left, cases[i].top, cases[i].right, cases[i].bottom};
        EXPECT_EQ(descriptor(p, clipped), out)
            << "case " << i << ": clipping is all the outside part does";
    }
}

TEST_F(StandIn, DescriptorIsDeterministicToTheBit) {
    Planes p = greyPlanes(synthetic::drawLuma(96, 80, synthetic::person(1, 96, 80)), 96, 80);
    // The box is 76 x 71, and neither side is a multiple of 16. Cells therefore share pixels, and
    // the hash covers the fractional overlaps too.
    const std::vector<float> first = descriptor(p, FaceRect{10, 6, 86, 77});
    EXPECT_EQ(descriptor(p, FaceRect{10, 6, 86, 77}), first);
    // The same bits on every platform: integer sums, then IEEE operations in
    // a fixed order. The value was taken from an x86-64 build.
    EXPECT_EQ(fnv1a(first), 0x7b96726385a8886full) << std::hex << fnv1a(first);
}

TEST_F(StandIn, DescriptorIgnoresBrightnessAndContrastExactly) {
    Planes p = randomPlanes(33, 27, 5);
    // Narrowing the range first keeps the changed copies from wrapping in a byte: 83 + 100 = 183
    // and 83 * 2 = 166.
    for (auto* plane : {&p.b, &p.g, &p.r})
        for (unsigned char& v : *plane) v = static_cast<unsigned char>(v / 4 + 20);  // 20..83
    const FaceRect rect{2, 1, 31, 26};
    const std::vector<float> base = descriptor(p, rect);

    Planes brighter = p, doubled = p;
    for (auto* plane : {&brighter.b, &brighter.g, &brighter.r})
        for (unsigned char& v : *plane) v = static_cast<unsigned char>(v + 100);
    // Doubling changes only the exponent of a binary floating-point value, so the normalised
    // result keeps its bits. A factor such as 3 could round differently and would not allow an
    // exact comparison.
    for (auto* plane : {&doubled.b, &doubled.g, &doubled.r})
        for (unsigned char& v : *plane) v = static_cast<unsigned char>(v * 2);
    EXPECT_EQ(descriptor(brighter, rect), base);
    EXPECT_EQ(descriptor(doubled, rect), base);
}

TEST_F(StandIn, RefusesWhatItCannotDescribe) {
    Planes p = randomPlanes(20, 10, 9);
    // 200 bytes are the 20 x 10 pixels, all with the value 90.
    Planes flat = greyPlanes(std::vector<unsigned char>(200, 90), 20, 10);
    struct {
        Planes* planes;
        // The size is passed apart from the planes, so a wrong size can go with valid pointers.
        // 300000 squared is 9e10, above 2^36 (about 6.9e10), although the planes hold only 200
        // bytes.
        int w, h;
        // With left at the int maximum and right at the minimum, a wrapping subtraction would give
        // a width of 1, so that row tells a comparison of the edges from a subtraction.
        FaceRect rect;
        bool nullPlane, nullOut;
        // -3 stands for a null pointer or an unusable size, -4 for a box with nothing left inside
        // the frame, and -5 for a box without contrast. A single pixel gets -5 because all 256
        // cells take equal shares of it.
        int status;
    } cases[] = {
        {&p, 20, 10, {5, 5, 5, 8}, false, false, -4},  // zero width
        {&p, 20, 10, {5, 5, 9, 4}, false, false, -4},  // bottom above top
        {&p, 20, 10, {kIntMax, 0, kIntMin, 10}, false, false, -4},
        {&p, 20, 10, {20, 0, 30, 10}, false, false, -4},      // right of the frame
        {&p, 20, 10, {-9, 0, 0, 10}, false, false, -4},       // left of the frame
        {&p, 20, 10, {0, 10, 20, 12}, false, false, -4},      // below the frame
        {&p, 20, 10, {0, kIntMin, 20, 0}, false, false, -4},  // above the frame
        {&flat, 20, 10, {0, 0, 20, 10}, false, false, -5},    // no contrast
        {&p, 20, 10, {3, 3, 4, 4}, false, false, -5},         // one pixel
        {&p, 20, 10, {0, 0, 20, 10}, true, false, -3},
        {&p, 20, 10, {0, 0, 20, 10}, false, true, -3},
        {&p, 0, 10, {0, 0, 20, 10}, false, false, -3},
        {&p, 20, -1, {0, 0, 20, 10}, false, false, -3},
        {&p, 300000, 300000, {0, 0, 20, 10}, false, false, -3},  // beyond 2^36 pixels; nothing is
                                                                 // read
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        Planes& q = *cases[i].planes;
        std::vector<float> out(256, 7.0f);
        float* o = cases[i].nullOut ? nullptr : out.data();
        // Only the green plane is replaced by null, so one missing plane out of three has to be
        // enough for a refusal.
        unsigned char* g = cases[i].nullPlane ? nullptr : q.g.data();
        EXPECT_EQ(model.NX_FM_Feature_Extraction(nullptr, q.b.data(), g, q.r.data(), cases[i].w,
                                                 cases[i].h, cases[i].rect, o),
                  cases[i].status)
            << "case " << i;
        // Landmarks that are ignored: the refusals are the plain rectangle's.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        KTRZ13PT_KEY_POINT_2D points[13];
        for (auto& point : points) point = {nan, nan};
        EXPECT_EQ(model.NX_FM_Feature_Extraction(nullptr, q.b.data(), g, q.r.data(), cases[i].w,
                                                 cases[i].h, cases[i].rect, o, points),
                  cases[i].status)
            << "case " << i;
        // The filler must have survived both calls: a refusal has to come before the first write
        // to the output.
        EXPECT_EQ(out, std::vector<float>(256, 7.0f))
            << "case " << i << ": output written on refusal";
    }
}

TEST_F(StandIn, LandmarksCentreTheBoxOnlyWhenTrustworthy) {
    Planes p = randomPlanes(64, 64, 21);
    const FaceRect rect{10, 10, 42, 42};  // centre (26, 26)
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float x, y;  // all 13 points, except the odd one
        float oddX, oddY;
        // The box that the plain call would need for the same result. It keeps its 32 x 32 size
        // and moves by the rounded centroid minus the centre: (26.4, 26.6) rounds to (26, 27), a
        // move of (0, 1).
        FaceRect expected;
    } cases[] = {
        {30, 28, 30, 28, {14, 12, 46, 44}},              // centroid (30, 28): moved by (4, 2)
        {20, 40, 20, 40, {4, 24, 36, 56}},               // moved by (-6, 14)
        {26.4f, 26.6f, 26.4f, 26.6f, {10, 11, 42, 43}},  // rounded to the nearest pixel
        {42, 42, 42, 42, {26, 26, 58, 58}},              // points on the edge count as inside
        {30, 28, nan, 28, rect},
        {30, 28, 30, -inf, rect},
        {30, 28, inf, 28, rect},
        {30, 28, 1e9f, 28, rect},  // far outside
        {30, 28, 43, 28, rect},    // just outside
        {0, 0, 0, 0, rect},        // zero-filled landmarks
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        KTRZ13PT_KEY_POINT_2D points[13];
        for (auto& point : points) point = {cases[i].x, cases[i].y};
        // One bad point among 13 must discard them all. With x = 43 the mean would be (12 * 30 +
        // 43) / 13 = 31, a believable centre, so testing the centroid alone would not catch it.
        points[6] = {cases[i].oddX, cases[i].oddY};
        std::vector<float> out;
        ASSERT_EQ(extract(p, rect, out, points), 0) << "case " << i;
        EXPECT_EQ(out, descriptor(p, cases[i].expected)) << "case " << i;
        // The plain extraction in between must leave nothing behind that changes a repeated call
        // with landmarks.
        std::vector<float> again;
        extract(p, rect, again, points);
        EXPECT_EQ(again, out) << "case " << i;
    }
}

TEST_F(StandIn, MatchingIsSymmetricAndEqualsThePlainSums) {
    SplitMix64 prng(77);
    // The sizes stay within what float squares can hold: 1e-20 squared is a tiny but nonzero
    // float, and 1e15 squared leaves room for a sum of 256 terms.
    const float scales[] = {1.0f, 1e-3f, 1e3f, 1e-20f, 1e15f};
    for (int t = 0; t < 500; ++t) {
        std::vector<float> a(256), b(256);
        const float scale = scales[t % 5];
        for (int k = 0; k < 256; ++k) {
            a[k] = prng.uniform(-1.0f, 1.0f) * scale;
            // Each third pair is a near copy with a cosine close to 1, the others are independent.
            // As 3 and 5 share no factor, both kinds meet all five scales.
            b[k] = (t % 3 == 0 ? a[k] + prng.uniform(-0.1f, 0.1f) * scale
                               : prng.uniform(-1.0f, 1.0f) * scale);
        }
        const float ab = match(a, b), ba = match(b, a);
        EXPECT_EQ(std::memcmp(&ab, &ba, sizeof(float)), 0) << "trial " << t;
        const float want = referenceMatch(a.data(), b.data());
        EXPECT_EQ(std::memcmp(&ab, &want, sizeof(float)), 0)
            << "trial " << t << ": " << ab << " vs " << want;
        EXPECT_GE(ab, -1.0f);
        EXPECT_LE(ab, 1.0f);
        EXPECT_LE(match(a, a), 1.0f) << "trial " << t;
    }
}

TEST_F(StandIn, MatchingOfDegenerateVectors) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> unit(256, 0.0f), other(256, 0.0f);
    // Two different axes: both vectors have a length, so the expected 0 is a true cosine here and
    // not the answer for unusable input.
    unit[3] = 1.0f;
    other[200] = 1.0f;
    // Builds a constant vector with one element replaced. The bad values sit at positions 0, 17
    // and 255, so the first and the last element are covered.
    auto with = [&](int k, float v) {
        std::vector<float> f(256, 0.25f);
        f[k] = v;
        return f;
    };
    // These values make the arithmetic exact: plain with tripled gives 48 / sqrt(16 * 144) = 1, so
    // the results can be compared without a tolerance.
    std::vector<float> plain = with(0, 0.25f), negated(256, -0.25f), tripled(256, 0.75f);
    std::vector<float> zero(256, 0.0f), withNan = with(17, nan), withInf = with(255, inf),
                                        withMinusInf = with(0, -inf), huge(256, 1e20f);
    struct {
        std::vector<float>* a;
        std::vector<float>* b;
        float expected;
    } cases[] = {
        {&plain, &plain, 1.0f},        {&plain, &negated, -1.0f},  {&plain, &tripled, 1.0f},
        {&unit, &other, 0.0f},         {&plain, &zero, 0.0f},      {&zero, &zero, 0.0f},
        {&plain, &withNan, 0.0f},      {&withNan, &withNan, 0.0f}, {&plain, &withInf, 0.0f},
        {&withMinusInf, &plain, 0.0f}, {&huge, &huge, 0.0f},  // squares beyond float
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        EXPECT_EQ(match(*cases[i].a, *cases[i].b), cases[i].expected) << "case " << i;
        EXPECT_EQ(match(*cases[i].b, *cases[i].a), cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(model.NX_FM_Feature_Matching(nullptr, plain.data()), 0.0f);
    EXPECT_EQ(model.NX_FM_Feature_Matching(plain.data(), nullptr), 0.0f);
}

TEST_F(StandIn, SameFaceScoresHigherThanADifferentFace) {
    const int w = 80, h = 96;
    // The box is 64 x 80, which makes cells of 4 x 5 pixels. A shift by one pixel therefore
    // changes only part of each cell, and the score can stay high.
    const FaceRect rect{8, 8, 72, 88};
    for (int person = 0; person < 4; ++person) {
        Planes original =
            greyPlanes(synthetic::drawLuma(w, h, synthetic::person(person, w, h)), w, h);
        // The second picture of the person differs in position, brightness and noise; the seed per
        // person keeps the noise repeatable.
        SplitMix64 noise(300 + person);
        synthetic::FaceShape moved = synthetic::person(person, w, h);
        moved.cx += 1;
        moved.cy -= 1;
        Planes again = greyPlanes(synthetic::drawLuma(w, h, moved, 15, &noise, 10), w, h);
        std::vector<float> a = descriptor(original, rect), a2 = descriptor(again, rect);
        const float same = match(a, a2);
        EXPECT_GT(same, 0.9f) << "person " << person;
        EXPECT_EQ(match(a, a), 1.0f) << "person " << person;
        for (int other = 0; other < 4; ++other) {
            if (other == person) continue;
            Planes different =
                greyPlanes(synthetic::drawLuma(w, h, synthetic::person(other, w, h)), w, h);
            std::vector<float> b = descriptor(different, rect);
            // The limit is tied to the person's own score and not to a fixed number, so it checks
            // the ranking with a margin of 0.05.
            EXPECT_LT(match(a, b), same - 0.05f) << "person " << person << " other " << other;
        }
    }
}

}  // namespace

// Frame conversion: the colour arithmetic, the chroma sharing of odd and even
// sizes, and the two output layouts, against a plain per-pixel reference.

#include <gtest/gtest.h>

#include <vector>

#include "engine/yuv420.h"
#include "tools/prng.h"

namespace {

// Checks yuv420_to_bgr and yuv420_to_bgr24 against hand-worked colours and against a second
// conversion written in the test. Frame holds a planar buffer, luma first, then u, then v, and
// gives access to single bytes. planes runs the library on it, while reference builds the same
// three row-major planes, so that whole vectors can be compared. Fixed colours pin the arithmetic,
// a 512 x 512 frame covers the chroma pairs, and small and random frames cover the sharing at odd
// edges. The packed output is compared with the reference byte by byte.
struct Frame {
    int w;
    int h;
    int cw;
    int ch;
    // Declared last because the constructor computes its size from the four members above, and
    // members are initialised in declaration order.
    std::vector<unsigned char> bytes;

    Frame(int width, int height)
        : w(width),
          h(height),
          cw((width + 1) / 2),
          ch((height + 1) / 2),
          bytes(static_cast<std::size_t>(w * h + 2 * cw * ch), 0) {}
    unsigned char& y(int i, int j) { return bytes[i * w + j]; }
    unsigned char& u(int ci, int cj) { return bytes[w * h + ci * cw + cj]; }
    // For 3 x 3, cw and ch are both 2, so v(1, 1) is byte 9 + 4 + 2 + 1 = 16, the last of 17.
    unsigned char& v(int ci, int cj) { return bytes[w * h + cw * ch + ci * cw + cj]; }
};

struct Bgr {
    std::vector<unsigned char> b, g, r;
};

Bgr planes(Frame& f) {
    const std::size_t n = static_cast<std::size_t>(f.w * f.h);
    Bgr out{std::vector<unsigned char>(n), std::vector<unsigned char>(n),
            std::vector<unsigned char>(n)};
    yuv420_to_bgr(f.bytes.data(), out.b.data(), out.g.data(), out.r.data(), f.w, f.h);
    return out;
}

// Written from the rules directly, pixel by pixel, sharing nothing with the
// library: chroma position, samples, the three sums, truncate, clamp.
int referenceChannel(double value) {
    // The cast drops the fraction towards zero before the clamp, so -0.37 gives 0, and 475.02
    // becomes 475 and then 255.
    int t = static_cast<int>(value);
    return t < 0 ? 0 : (t > 255 ? 255 : t);
}

Bgr reference(Frame& f) {
    Bgr out;
    for (int i = 0; i < f.h; ++i) {
        for (int j = 0; j < f.w; ++j) {
            int ci = i;
            // An odd last row shares the chroma of the row above: with height 3, row 2 becomes 1,
            // and 1 / 2 = 0. With height 1, ci is -1, and integer division still gives 0.
            if (i == f.h - 1 && f.h % 2 == 1) ci = i - 1;
            int cj = j;
            if (j == f.w - 1 && f.w % 2 == 1) cj = f.w - 2;
            // The stride is the rounded-up cw even though an odd width above 1 leaves its last
            // chroma column unread: width 5 has three chroma columns, and its pixels use 0, 0, 1,
            // 1, 1.
            const int k = f.cw * (ci / 2) + cj / 2;
            const double y = f.y(i, j);
            const double u = static_cast<int>(f.bytes[f.w * f.h + k]) - 128;
            const double v = static_cast<int>(f.bytes[f.w * f.h + f.cw * f.ch + k]) - 128;
            // One operation per statement, with v before u for green, fixes the order of rounding.
            // Another order can differ in the last bit and move a sum across a whole number before
            // truncation.
            double red = 1.370705 * v;
            red = y + red;
            double green = 0.698001 * v;
            green = y - green;
            const double gu = 0.337633 * u;
            green = green - gu;
            double blue = 1.732446 * u;
            blue = y + blue;
            out.b.push_back(static_cast<unsigned char>(referenceChannel(blue)));
            out.g.push_back(static_cast<unsigned char>(referenceChannel(green)));
            out.r.push_back(static_cast<unsigned char>(referenceChannel(red)));
        }
    }
    return out;
}

TEST(Yuv420, PixelValues) {
    struct {
        int y, u, v;  // bytes as stored
        int b, g, r;  // expected, with the reason
    } cases[] = {
        {128, 128, 128, 128, 128, 128},  // mid-grey stays grey
        {255, 255, 255, 255, 123, 255},  // B 475.02, R 429.08 clamp down; G 123.47 truncates
        {0, 0, 0, 0, 132, 0},            // B, R negative clamp up; G 132.56 truncates
        {0, 128, 128, 0, 0, 0},
        {255, 128, 128, 255, 255, 255},
        // v = -1: R = 1 - 1.370705 = -0.37 truncates to 0 (not -1), G = 1.698.
        {1, 128, 127, 1, 1, 0},
        // u = 127: B = 20 + 220.02 = 240.02; G = 20 - 42.88 = -22.9 -> 0.
        {20, 255, 128, 240, 0, 20},
        // u = -128: B = 250 - 221.75 = 28.25; G = 250 + 43.22 = 293 -> 255.
        {250, 0, 128, 28, 255, 250},
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        Frame f(2, 2);
        for (int p = 0; p < 4; ++p) f.bytes[p] = static_cast<unsigned char>(cases[i].y);
        f.u(0, 0) = static_cast<unsigned char>(cases[i].u);
        f.v(0, 0) = static_cast<unsigned char>(cases[i].v);
        const Bgr out = planes(f);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(out.b[p], cases[i].b) << "case " << i << " pixel " << p;
            EXPECT_EQ(out.g[p], cases[i].g) << "case " << i << " pixel " << p;
            EXPECT_EQ(out.r[p], cases[i].r) << "case " << i << " pixel " << p;
        }
    }
}

TEST(Yuv420, EveryChromaPairMatchesReference) {
    // 512 x 512: chroma sample (ci, cj) carries v = ci, u = cj, so all 65536
    // pairs occur, each under four different luma values.
    Frame f(512, 512);
    // Within a 2 x 2 block the luma is the first pixel's plus 0, 13, 7 and 20 modulo 256, so the
    // four values differ.
    for (int i = 0; i < f.h; ++i)
        for (int j = 0; j < f.w; ++j)
            f.y(i, j) = static_cast<unsigned char>((i * 7 + j * 13) % 256);
    for (int ci = 0; ci < f.ch; ++ci) {
        for (int cj = 0; cj < f.cw; ++cj) {
            f.u(ci, cj) = static_cast<unsigned char>(cj);
            f.v(ci, cj) = static_cast<unsigned char>(ci);
        }
    }
    const Bgr got = planes(f);
    const Bgr want = reference(f);
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.g, want.g);
    EXPECT_EQ(got.r, want.r);
}

TEST(Yuv420, ThreeByThreeReusesFirstChromaForLastRowAndColumn) {
    Frame f(3, 3);
    EXPECT_EQ(f.bytes.size(), 17u);
    for (int i = 0; i < 9; ++i) f.bytes[i] = 100;
    // Chroma index 0 in both directions gives R = 100 + 1.37 * 10 = 113;
    // every chroma sample with index 1 in either direction would give
    // saturated colours, so a pixel that read one would show it.
    f.u(0, 0) = 128;
    f.v(0, 0) = 138;
    // Reading one of these would give u = -128 and v = 127: R = 274 clamped to 255, G = 54 and B =
    // 0, none of which match the values expected below.
    f.u(0, 1) = f.u(1, 0) = f.u(1, 1) = 0;
    f.v(0, 1) = f.v(1, 0) = f.v(1, 1) = 255;
    const Bgr out = planes(f);
    for (int p = 0; p < 9; ++p) {
        EXPECT_EQ(out.r[p], 113) << "pixel " << p;
        EXPECT_EQ(out.g[p], 93) << "pixel " << p;  // 100 - 6.98
        EXPECT_EQ(out.b[p], 100) << "pixel " << p;
    }
}

TEST(Yuv420, TwoByTwoSharesOneChromaSample) {
    Frame f(2, 2);
    const unsigned char luma[4] = {10, 60, 110, 160};
    for (int p = 0; p < 4; ++p) f.bytes[p] = luma[p];
    f.u(0, 0) = 148;  // u = 20: B = Y + 34.65
    f.v(0, 0) = 108;  // v = -20: R = Y - 27.41, G = Y + 13.96 - 6.75
    const Bgr out = planes(f);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(out.b[p], luma[p] + 34) << "pixel " << p;
        // 60 - 27.41 = 32.59 truncates to 32, which is 28 less and not 27; luma 10 goes negative
        // and clamps to 0.
        EXPECT_EQ(out.r[p], luma[p] < 28 ? 0 : luma[p] - 28) << "pixel " << p;
        EXPECT_EQ(out.g[p], luma[p] + 7) << "pixel " << p;
    }
}

TEST(Yuv420, RandomFramesMatchReferenceInBothLayouts) {
    const int sizes[][2] = {{1, 1}, {1, 4}, {5, 1},  {2, 2},   {3, 3},
                            {4, 6}, {7, 5}, {16, 9}, {33, 17}, {64, 48}};
    SplitMix64 prng(2024);
    for (const auto& size : sizes) {
        Frame f(size[0], size[1]);
        for (unsigned char& byte : f.bytes) byte = static_cast<unsigned char>(prng.below(256));
        const Bgr want = reference(f);
        const Bgr got = planes(f);
        EXPECT_EQ(got.b, want.b) << size[0] << " x " << size[1];
        EXPECT_EQ(got.g, want.g) << size[0] << " x " << size[1];
        EXPECT_EQ(got.r, want.r) << size[0] << " x " << size[1];

        // Rows follow each other without padding: at width 33, row 1 starts at byte 99.
        std::vector<unsigned char> packed(static_cast<std::size_t>(3 * f.w * f.h));
        yuv420_to_bgr24(f.bytes.data(), f.w, f.h, packed.data());
        // ASSERT_EQ ends the test at the first wrong byte, so one bad frame does not report
        // thousands of pixels.
        for (std::size_t p = 0; p < want.b.size(); ++p) {
            ASSERT_EQ(packed[3 * p], want.b[p]) << size[0] << " x " << size[1] << " pixel " << p;
            ASSERT_EQ(packed[3 * p + 1], want.g[p])
                << size[0] << " x " << size[1] << " pixel " << p;
            ASSERT_EQ(packed[3 * p + 2], want.r[p])
                << size[0] << " x " << size[1] << " pixel " << p;
        }
    }
}

TEST(Yuv420, NonPositiveSizeWritesNothing) {
    const int sizes[][2] = {{0, 4}, {4, 0}, {-2, 4}, {4, -2}, {0, 0}};
    // With every byte 77, a converted pixel would be B 0, G 129, R 7, which differs from the fill
    // values 1 to 4 below.
    std::vector<unsigned char> frame(64, 77);
    for (const auto& size : sizes) {
        std::vector<unsigned char> b(16, 1), g(16, 2), r(16, 3), packed(48, 4);
        yuv420_to_bgr(frame.data(), b.data(), g.data(), r.data(), size[0], size[1]);
        yuv420_to_bgr24(frame.data(), size[0], size[1], packed.data());
        EXPECT_EQ(b, std::vector<unsigned char>(16, 1)) << size[0] << " x " << size[1];
        EXPECT_EQ(g, std::vector<unsigned char>(16, 2)) << size[0] << " x " << size[1];
        EXPECT_EQ(r, std::vector<unsigned char>(16, 3)) << size[0] << " x " << size[1];
        EXPECT_EQ(packed, std::vector<unsigned char>(48, 4)) << size[0] << " x " << size[1];
    }
}

}  // namespace

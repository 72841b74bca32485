// The layers against hand-computed values of the package's conventions, and
// the convolution's vector paths and threads against a textbook loop, bit
// for bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "model/facenet/layers.h"
#include "tools/prng.h"

namespace {

using facenet::Compute;
using facenet::FeatureMap;
using facenet::Padding;
using facenet::Simd;
using facenet::Tensor;

FeatureMap randomMap(int h, int w, int c, std::uint64_t seed) {
    SplitMix64 prng(seed);
    FeatureMap m(h, w, c);
    // Activations after a ReLU: many exact zeros, the rest positive.
    for (float& v : m.values) v = prng.below(3) == 0 ? 0.0f : prng.uniform(0.0f, 2.0f);
    return m;
}

Tensor randomTensor(std::vector<int> shape, std::uint64_t seed, float scale) {
    SplitMix64 prng(seed);
    Tensor t;
    t.shape = shape;
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    t.values.resize(n);
    for (float& v : t.values) v = prng.uniform(-scale, scale);
    return t;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The convolution as the textbook writes it: each output a sum over the
// taps inside the input, ky, kx, c ascending, an outside tap adding 0 * w.
FeatureMap textbookConv(const FeatureMap& in, const Tensor& f, const Tensor* bias, int stride,
                        int padTop, int padLeft, int oh, int ow) {
    const int kh = f.shape[0], kw = f.shape[1], cin = f.shape[2], cout = f.shape[3];
    FeatureMap out(oh, ow, cout);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int o = 0; o < cout; ++o) {
                float sum = 0.0f;
                for (int ky = 0; ky < kh; ++ky)
                    for (int kx = 0; kx < kw; ++kx)
                        for (int c = 0; c < cin; ++c) {
                            const int sy = y * stride + ky - padTop;
                            const int sx = x * stride + kx - padLeft;
                            const bool inside =
                                sy >= 0 && sy < in.height && sx >= 0 && sx < in.width;
                            const float v = inside ? in.at(sy, sx)[c] : 0.0f;
                            sum += v * f.values[((ky * kw + kx) * cin + c) * cout + o];
                        }
                out.at(y, x)[o] = bias != nullptr ? sum + bias->values[o] : sum;
            }
    return out;
}

TEST(Layers, OutputSizeAndPaddingFollowThePackage) {
    struct {
        int input, kernel, stride;
        Padding padding;
        int size,
            before;  // TensorFlow's rules: same = ceil(in / s), the odd pixel of padding after
    } cases[] = {
        {150, 7, 2, Padding::kValid, 72, 0},  // the recogniser's first convolution
        {72, 3, 2, Padding::kValid, 35, 0},   // its max pool
        {35, 3, 1, Padding::kSame, 35, 1},   {8, 3, 2, Padding::kValid, 3, 0},
        {8, 2, 2, Padding::kValid, 4, 0},    {112, 3, 2, Padding::kSame, 56, 0},
        {7, 3, 2, Padding::kSame, 4, 1},     {2, 3, 1, Padding::kValid, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(facenet::outputSize(c.input, c.kernel, c.stride, c.padding), c.size)
            << "case " << i;
        EXPECT_EQ(facenet::paddingBefore(c.input, c.kernel, c.stride, c.padding), c.before)
            << "case " << i;
    }
}

// 4 x 4 input 1 .. 16, a 3 x 3 kernel of ones, stride 2, same padding: the
// one pixel of padding goes after, so the first output sums the top-left 3 x 3.
TEST(Layers, ConvSamePaddingPutsTheOddPixelAfter) {
    FeatureMap in(4, 4, 1);
    for (int i = 0; i < 16; ++i) in.values[i] = static_cast<float>(i + 1);
    Tensor ones{{3, 3, 1, 1}, std::vector<float>(9, 1.0f)};
    Tensor bias{{1}, {0.5f}};
    const FeatureMap out = facenet::conv2d(Compute{}, in, ones, &bias, 2, Padding::kSame);
    ASSERT_EQ(out.height, 2);
    ASSERT_EQ(out.width, 2);
    EXPECT_EQ(out.values, (std::vector<float>{54.5f, 45.5f, 72.5f, 54.5f}));
}

TEST(Layers, ConvPathsAndThreadsMatchTheTextbookBitForBit) {
    struct {
        int h, w, cin, kernel, cout, stride;
        Padding padding;
        bool bias;
        bool epilogue;  // scale, residual (stride 1 same only) and ReLU fused in
    } cases[] = {
        {21, 21, 3, 7, 32, 2, Padding::kValid, true, true},  // the recogniser's first layer

        {13, 13, 32, 3, 32, 1, Padding::kSame, true, true},    // a residual convolution
        {13, 13, 32, 3, 64, 2, Padding::kValid, true, false},  // a down-sampling one
        {4, 4, 256, 3, 256, 1, Padding::kSame, false, true},   // many channels, a few pixels
        {9, 6, 16, 3, 136, 2, Padding::kSame, true, false},    // past the 16-blocks: 8, tail
        {5, 7, 8, 1, 12, 1, Padding::kValid, true, true},      // pointwise, 4 + 8 channels
        {3, 5, 4, 3, 3, 1, Padding::kSame, true, true},        // fewer channels than a vector
        {14, 14, 3, 3, 32, 2, Padding::kSame, true, false},    // the landmark network's first layer
        {35, 35, 32, 3, 32, 1, Padding::kSame, true, true},    // the recogniser's 32-channel map
    };
    const Simd paths[] = {Simd::kScalar, Simd::kSse2, Simd::kAvx2};
    facenet::WorkerPool pool3(3);
    facenet::WorkerPool pool4(4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const FeatureMap in = randomMap(c.h, c.w, c.cin, 10 + i);
        const Tensor f = randomTensor({c.kernel, c.kernel, c.cin, c.cout}, 20 + i, 0.2f);
        const Tensor b = randomTensor({c.cout}, 30 + i, 0.1f);
        const Tensor* bias = c.bias ? &b : nullptr;
        const int oh = facenet::outputSize(c.h, c.kernel, c.stride, c.padding);
        const int ow = facenet::outputSize(c.w, c.kernel, c.stride, c.padding);
        FeatureMap want = textbookConv(
            in, f, bias, c.stride, facenet::paddingBefore(c.h, c.kernel, c.stride, c.padding),
            facenet::paddingBefore(c.w, c.kernel, c.stride, c.padding), oh, ow);
        const Tensor sw = randomTensor({c.cout}, 40 + i, 3.0f);
        const Tensor sb = randomTensor({c.cout}, 50 + i, 1.0f);
        const FeatureMap residual = randomMap(oh, ow, c.cout, 60 + i);
        const bool withResidual = c.epilogue && oh == c.h && ow == c.w;
        facenet::ConvEpilogue epilogue;
        if (c.epilogue) {
            epilogue = facenet::ConvEpilogue{&sw, &sb, withResidual ? &residual : nullptr, true};
            // The separate layers, one rounding per step.
            for (std::size_t k = 0; k < want.values.size(); ++k) {
                const std::size_t o = k % static_cast<std::size_t>(c.cout);
                float v = want.values[k] * sw.values[o] + sb.values[o];
                if (withResidual) v = v + residual.values[k];
                want.values[k] = v > 0.0f ? v : 0.0f;
            }
        }
        for (Simd path : paths) {
            if (!facenet::simdAvailable(path)) continue;
            for (facenet::WorkerPool* pool :
                 {static_cast<facenet::WorkerPool*>(nullptr), &pool3, &pool4}) {
                const FeatureMap got = facenet::conv2d(Compute{path, pool}, in, f, bias, c.stride,
                                                       c.padding, epilogue);
                EXPECT_EQ(got.height, oh) << "case " << i;
                EXPECT_EQ(got.width, ow) << "case " << i;
                EXPECT_TRUE(sameBits(got.values, want.values))
                    << "case " << i << " path " << static_cast<int>(path) << " lanes "
                    << (pool ? pool->size() : 1);
            }
        }
    }
}

TEST(Layers, SeparableConvIsDepthwiseThenPointwise) {
    const FeatureMap in = randomMap(7, 7, 4, 1);
    const Tensor dw = randomTensor({3, 3, 4, 1}, 2, 0.5f);
    const Tensor pw = randomTensor({1, 1, 4, 8}, 3, 0.5f);
    const Tensor bias = randomTensor({8}, 4, 0.1f);
    // The depthwise step through the textbook convolution, one channel at a time.
    FeatureMap spread(4, 4, 4);
    for (int c = 0; c < 4; ++c) {
        FeatureMap one(7, 7, 1);
        for (int p = 0; p < 49; ++p) one.values[p] = in.values[p * 4 + c];
        Tensor f{{3, 3, 1, 1}, {}};
        for (int t = 0; t < 9; ++t) f.values.push_back(dw.values[t * 4 + c]);
        const FeatureMap o = textbookConv(one, f, nullptr, 2, 1, 1, 4, 4);
        for (int p = 0; p < 16; ++p) spread.values[p * 4 + c] = o.values[p];
    }
    const FeatureMap want = textbookConv(spread, pw, &bias, 1, 0, 0, 4, 4);
    facenet::WorkerPool pool(2);
    const FeatureMap got =
        facenet::separableConv2d(Compute{facenet::bestSimd(), &pool}, in, dw, pw, bias, 2);
    EXPECT_TRUE(sameBits(got.values, want.values));
}

TEST(Layers, PoolsCountOnlyInsideTaps) {
    FeatureMap in(3, 3, 1);
    for (int i = 0; i < 9; ++i) in.values[i] = static_cast<float>(i);  // 0 1 2 / 3 4 5 / 6 7 8
    struct {
        bool average;
        int size, stride;
        Padding padding;
        std::vector<float> want;
    } cases[] = {
        {false, 2, 2, Padding::kValid, {4.0f}},
        {true, 2, 2, Padding::kValid, {2.0f}},
        {true, 2, 2, Padding::kSame, {2.0f, 3.5f, 6.5f, 8.0f}},  // edge windows of 2 and 1 taps
        {false, 3, 2, Padding::kSame, {4.0f, 5.0f, 7.0f, 8.0f}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const FeatureMap out = c.average ? facenet::avgPool(in, c.size, c.stride, c.padding)
                                         : facenet::maxPool(in, c.size, c.stride, c.padding);
        EXPECT_EQ(out.values, c.want) << "case " << i;
    }
}

TEST(Layers, ElementwiseMeanAndFullyConnected) {
    FeatureMap m(1, 2, 2);
    m.values = {-1.0f, 2.0f, 3.0f, -4.0f};
    facenet::scaleLayer(m, Tensor{{2}, {2.0f, 0.5f}}, Tensor{{2}, {1.0f, 0.0f}});
    EXPECT_EQ(m.values, (std::vector<float>{-1.0f, 1.0f, 7.0f, -2.0f}));
    facenet::relu(m);
    EXPECT_EQ(m.values, (std::vector<float>{0.0f, 1.0f, 7.0f, 0.0f}));
    FeatureMap other(1, 2, 2);
    other.values = {1.0f, 1.0f, 1.0f, 1.0f};
    facenet::addInPlace(m, other);
    EXPECT_EQ(facenet::globalMean(m), (std::vector<float>{4.5f, 1.5f}));
    const Tensor w{{2, 3}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}};
    const Tensor b{{3}, {0.5f, 0.0f, -1.0f}};
    EXPECT_EQ(facenet::fullyConnected({1.0f, 2.0f}, w, &b),
              (std::vector<float>{9.5f, 12.0f, 14.0f}));
    EXPECT_EQ(facenet::fullyConnected({1.0f, 2.0f}, w, nullptr),
              (std::vector<float>{9.0f, 12.0f, 15.0f}));
}

}  // namespace

namespace {

// Sets the calling thread to flush subnormals to zero (and, on x86, to read
// them as zero) for its lifetime, as some applications do.
class CallerFlushesToZero {
public:
#if defined(__x86_64__) || defined(__i386__)
    CallerFlushesToZero() : m_saved(__builtin_ia32_stmxcsr()) {
        __builtin_ia32_ldmxcsr(m_saved | (1u << 15) | (1u << 6));
    }
    ~CallerFlushesToZero() { __builtin_ia32_ldmxcsr(m_saved); }
    static constexpr bool kSupported = true;
#elif defined(__arm__) && defined(__ARM_FP)
    CallerFlushesToZero() {
        __asm__ volatile("vmrs %0, fpscr" : "=r"(m_saved));
        const unsigned flushing = m_saved | (1u << 24);
        __asm__ volatile("vmsr fpscr, %0" : : "r"(flushing));
    }
    ~CallerFlushesToZero() { __asm__ volatile("vmsr fpscr, %0" : : "r"(m_saved)); }
    static constexpr bool kSupported = true;
#else
    static constexpr bool kSupported = false;
#endif

private:
    unsigned m_saved = 0;
};

// Subnormal activations (a dim image deep in a network) keep their value
// whatever the caller's mode: the layers set IEEE mode on every lane, the
// workers of a pool made while the caller flushed included.
TEST(Layers, SubnormalsSurviveACallerThatFlushesToZero) {
    if (!CallerFlushesToZero::kSupported) GTEST_SKIP() << "no flush-to-zero control here";
    FeatureMap in = randomMap(6, 6, 8, 5);
    for (float& v : in.values) v *= 1e-39f;  // subnormal: below 1.18e-38
    const Tensor f = randomTensor({3, 3, 8, 16}, 6, 1.0f);
    const FeatureMap want = textbookConv(in, f, nullptr, 1, 1, 1, 6, 6);
    ASSERT_NE(want.values[0], 0.0f);
    FeatureMap pooledWant = facenet::maxPool(in, 2, 2, Padding::kValid);

    const CallerFlushesToZero flushing;
    facenet::WorkerPool pool(3);  // its workers start in the caller's mode
    for (Simd path : {Simd::kScalar, Simd::kSse2, Simd::kAvx2}) {
        if (!facenet::simdAvailable(path)) continue;
        for (facenet::WorkerPool* lanes : {static_cast<facenet::WorkerPool*>(nullptr), &pool}) {
            const FeatureMap got =
                facenet::conv2d(Compute{path, lanes}, in, f, nullptr, 1, Padding::kSame);
            EXPECT_TRUE(sameBits(got.values, want.values))
                << "path " << static_cast<int>(path) << (lanes ? " on a pool" : "");
        }
    }
    EXPECT_TRUE(sameBits(facenet::maxPool(in, 2, 2, Padding::kValid).values, pooledWant.values));
    FeatureMap rectified = in;
    facenet::relu(rectified);
    EXPECT_TRUE(sameBits(rectified.values, in.values)) << "positive subnormals pass a ReLU";
}

}  // namespace

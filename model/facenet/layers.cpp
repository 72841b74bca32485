// Layers of the face networks. The convolution is the one hot loop: it runs
// on a copy of the input padded with zeros, so every tap is inside, and
// computes blocks of pixels x channels side by side, each output a chain of
// multiply-then-add in the fixed tap order of layers.h.

#include "model/facenet/layers.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace facenet {

namespace {

// Shape of one convolution over its padded input, and its epilogue.
struct ConvArgs {
    const FeatureMap* in;       // padded: every tap of every output inside
    const float* filters;       // kh x kw x cin x cout
    const float* bias;          // cout, or null
    const float* scaleWeights;  // cout, or null (then scaleBiases is null too)
    const float* scaleBiases;
    const FeatureMap* residual;  // the output's size, or null
    bool relu;
    int stride;
    int kh;
    int run;  // kw * cin: for one ky, taps (kx, c) lie at consecutive floats
    int cout;
    FeatureMap* out;
};

// Where output pixel p (row-major over the output) reads its taps: ky = 0,
// kx = 0, c = 0 of the padded input.
inline const float* taps(const ConvArgs& a, int p) {
    const int width = a.out->width;
    return a.in->at((p / width) * a.stride, (p % width) * a.stride);
}

// The epilogue of output (pixel p, channel o), in the order of ConvEpilogue.
inline float finish(const ConvArgs& a, float sum, int p, int o) {
    if (a.bias != nullptr) sum = sum + a.bias[o];
    if (a.scaleWeights != nullptr) sum = sum * a.scaleWeights[o] + a.scaleBiases[o];
    if (a.residual != nullptr)
        sum = sum + a.residual->values[static_cast<std::size_t>(p) * a.cout + o];
    if (a.relu) sum = sum > 0.0f ? sum : 0.0f;
    return sum;
}

// Outputs (pixel p, channel o) for p in [p0, p1), o in [o0, o1), one at a
// time: the reference order every path follows. For one ky the taps
// (kx, c), kx then c ascending, are the run of kw * cin floats from the
// pixel's first tap in padded row y * stride + ky.
inline void convScalarRange(const ConvArgs& a, int p0, int p1, int o0, int o1) {
    const long rowFloats = static_cast<long>(a.in->width) * a.in->channels;
    for (int p = p0; p < p1; ++p) {
        float* dst = a.out->values.data() + static_cast<std::size_t>(p) * a.cout;
        for (int o = o0; o < o1; ++o) {
            float sum = 0.0f;
            for (int ky = 0; ky < a.kh; ++ky) {
                const float* src = taps(a, p) + ky * rowFloats;
                const float* w = a.filters + static_cast<long>(ky) * a.run * a.cout + o;
                for (int j = 0; j < a.run; ++j) sum += src[j] * w[static_cast<long>(j) * a.cout];
            }
            dst[o] = finish(a, sum, p, o);
        }
    }
}

// The kernel of convKernel.inc with one lane: plain floats, the path of
// every platform (32-bit ARM included, where NEON would flush subnormals to
// zero and so differ).
namespace plain {
typedef float V;
constexpr int kLanes = 1;
#include "model/facenet/convKernel.inc"
}  // namespace plain

void convScalarSlice(const ConvArgs& a, int p0, int p1, int o0, int o1) {
    plain::convVectorSlice(a, p0, p1, o0, o1);
}

#if defined(__x86_64__) || defined(__i386__)

// The vector kernel of convKernel.inc, compiled once per instruction set:
// each copy is built for its own target as a whole, so its vectors are
// the target's registers.
namespace sse2 {
typedef float V __attribute__((vector_size(16)));
constexpr int kLanes = 4;
#include "model/facenet/convKernel.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
// AVX2 without FMA: the products are rounded before they are added, as on
// every other path.
namespace avx2 {
typedef float V __attribute__((vector_size(32)));
constexpr int kLanes = 8;
#include "model/facenet/convKernel.inc"
}  // namespace avx2
#pragma GCC pop_options

void convSse2Slice(const ConvArgs& a, int p0, int p1, int o0, int o1) {
    sse2::convVectorSlice(a, p0, p1, o0, o1);
}
void convAvx2Slice(const ConvArgs& a, int p0, int p1, int o0, int o1) {
    avx2::convVectorSlice(a, p0, p1, o0, o1);
}

#endif

// Outputs of pixels [p0, p1) and channels [o0, o1).
using SliceFn = void (*)(const ConvArgs&, int, int, int, int);

SliceFn sliceFn(Simd simd) {
#if defined(__x86_64__) || defined(__i386__)
    if (simd == Simd::kAvx2 && simdAvailable(Simd::kAvx2)) return convAvx2Slice;
    if (simd != Simd::kScalar) return convSse2Slice;
#else
    (void)simd;
#endif
    return convScalarSlice;
}

// Runs fn(i) for i in [0, count) on the compute's lanes.
template <typename Fn>
void forEach(const Compute& compute, int count, Fn fn) {
    const auto range = [&fn](int begin, int end) {
        const IeeeFloatMode ieee;
        for (int i = begin; i < end; ++i) fn(i);
    };
    if (compute.pool == nullptr)
        range(0, count);
    else
        compute.pool->forRange(count, range);
}

// The input with zeros around it, so that output (y, x) reads rows
// y s .. y s + kh - 1 and columns x s .. x s + kw - 1 of the copy.
FeatureMap padInput(const FeatureMap& in, int kh, int kw, int stride, Padding padding, int oh,
                    int ow) {
    const int top = paddingBefore(in.height, kh, stride, padding);
    const int left = paddingBefore(in.width, kw, stride, padding);
    FeatureMap padded(oh > 0 ? (oh - 1) * stride + kh : 0, ow > 0 ? (ow - 1) * stride + kw : 0,
                      in.channels);
    // Columns [x0, x1) of a padded row come from the input; the rest stay 0.
    const int x0 = std::min(padded.width, std::max(0, left));
    const int x1 = std::max(x0, std::min(padded.width, in.width + left));
    // One copy per row: a hand-over to the lanes would cost more.
    for (int y = 0; y < padded.height; ++y) {
        const int sy = y - top;
        if (sy < 0 || sy >= in.height || x1 == x0) continue;
        std::memcpy(padded.at(y, x0), in.at(sy, x0 - left),
                    sizeof(float) * static_cast<std::size_t>(x1 - x0) * in.channels);
    }
    return padded;
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: flush to zero (bit 15) and denormals are zero (bit 6).
constexpr unsigned kFlushBits = (1u << 15) | (1u << 6);
IeeeFloatMode::IeeeFloatMode() : m_saved(__builtin_ia32_stmxcsr()) {
    if ((m_saved & kFlushBits) != 0) __builtin_ia32_ldmxcsr(m_saved & ~kFlushBits);
}
IeeeFloatMode::~IeeeFloatMode() {
    if ((m_saved & kFlushBits) != 0) __builtin_ia32_ldmxcsr(m_saved);
}
#elif defined(__arm__) && defined(__ARM_FP)
// FPSCR: flush to zero (bit 24).
constexpr unsigned kFlushBits = 1u << 24;
IeeeFloatMode::IeeeFloatMode() : m_saved(0) {
    __asm__ volatile("vmrs %0, fpscr" : "=r"(m_saved));
    if ((m_saved & kFlushBits) != 0) {
        const unsigned cleared = m_saved & ~kFlushBits;
        __asm__ volatile("vmsr fpscr, %0" : : "r"(cleared));
    }
}
IeeeFloatMode::~IeeeFloatMode() {
    if ((m_saved & kFlushBits) != 0) __asm__ volatile("vmsr fpscr, %0" : : "r"(m_saved));
}
#else
IeeeFloatMode::IeeeFloatMode() : m_saved(0) {}
IeeeFloatMode::~IeeeFloatMode() {}
#endif

FeatureMap::FeatureMap(int h, int w, int c)
    : height(h), width(w), channels(c), values(static_cast<std::size_t>(h) * w * c, 0.0f) {}

Simd bestSimd() {
    if (simdAvailable(Simd::kAvx2)) return Simd::kAvx2;
    if (simdAvailable(Simd::kSse2)) return Simd::kSse2;
    return Simd::kScalar;
}

bool simdAvailable(Simd path) {
#if defined(__x86_64__) || defined(__i386__)
    if (path == Simd::kAvx2) return __builtin_cpu_supports("avx2");
#if defined(__x86_64__)
    return true;  // SSE2 is part of x86-64
#else
    return path == Simd::kScalar || __builtin_cpu_supports("sse2");
#endif
#else
    return path == Simd::kScalar;
#endif
}

int outputSize(int input, int kernel, int stride, Padding padding) {
    if (padding == Padding::kSame) return (input + stride - 1) / stride;
    return input < kernel ? 0 : (input - kernel) / stride + 1;
}

int paddingBefore(int input, int kernel, int stride, Padding padding) {
    if (padding == Padding::kValid) return 0;
    const int out = outputSize(input, kernel, stride, padding);
    const int total = std::max((out - 1) * stride + kernel - input, 0);
    return total / 2;
}

FeatureMap conv2d(const Compute& compute, const FeatureMap& in, const Tensor& filters,
                  const Tensor* bias, int stride, Padding padding, const ConvEpilogue& epilogue) {
    assert(filters.shape.size() == 4 && filters.shape[2] == in.channels);
    const int kh = filters.shape[0];
    const int kw = filters.shape[1];
    const int cout = filters.shape[3];
    const int oh = outputSize(in.height, kh, stride, padding);
    const int ow = outputSize(in.width, kw, stride, padding);
    const FeatureMap padded = padInput(in, kh, kw, stride, padding, oh, ow);
    FeatureMap out(oh, ow, cout);
    assert((epilogue.scaleWeights == nullptr) == (epilogue.scaleBiases == nullptr));
    assert(epilogue.residual == nullptr ||
           (epilogue.residual->height == oh && epilogue.residual->width == ow &&
            epilogue.residual->channels == cout));
    const auto data = [](const Tensor* t) { return t != nullptr ? t->values.data() : nullptr; };
    const ConvArgs args{&padded,
                        filters.values.data(),
                        data(bias),
                        data(epilogue.scaleWeights),
                        data(epilogue.scaleBiases),
                        epilogue.residual,
                        epilogue.relu,
                        stride,
                        kh,
                        kw * in.channels,
                        cout,
                        &out};
    // Work items are (range of output pixels, slice of 16 channels). A
    // slice's filters are read once per item and then served from cache to
    // all its pixels, so pixels are split only as far as the lanes need:
    // about kItems items in all, which also spreads small maps of many
    // channels.
    constexpr int kSlice = 16;
    constexpr int kItems = 16;
    const int slices = cout % kSlice == 0 ? cout / kSlice : 1;
    const int sliceWidth = cout / slices;
    const int pixels = oh * ow;
    const int ranges = std::min(pixels, std::max(1, (kItems + slices - 1) / slices));
    const SliceFn fn = sliceFn(compute.simd);
    forEach(compute, ranges * slices, [&](int item) {
        const int range = item / slices;
        const int s = item % slices;
        fn(args, static_cast<int>(static_cast<long>(pixels) * range / ranges),
           static_cast<int>(static_cast<long>(pixels) * (range + 1) / ranges), s * sliceWidth,
           (s + 1) * sliceWidth);
    });
    return out;
}

FeatureMap depthwiseConv2d(const Compute& compute, const FeatureMap& in, const Tensor& filters,
                           int stride, Padding padding) {
    assert(filters.shape.size() == 4 && filters.shape[2] == in.channels && filters.shape[3] == 1);
    const int kh = filters.shape[0];
    const int kw = filters.shape[1];
    const int channels = in.channels;
    const int oh = outputSize(in.height, kh, stride, padding);
    const int ow = outputSize(in.width, kw, stride, padding);
    const FeatureMap padded = padInput(in, kh, kw, stride, padding, oh, ow);
    FeatureMap out(oh, ow, channels);
    const float* f = filters.values.data();
    // Channels innermost: each channel's sum still takes its taps in the
    // order ky, then kx, so the compiler's vectors over channels give the
    // same bits as one channel at a time.
    forEach(compute, oh, [&](int y) {
        for (int x = 0; x < ow; ++x) {
            float* dst = out.at(y, x);  // +0, as each sum starts
            for (int ky = 0; ky < kh; ++ky)
                for (int kx = 0; kx < kw; ++kx) {
                    const float* src = padded.at(y * stride + ky, x * stride + kx);
                    const float* w = f + (ky * kw + kx) * channels;
                    for (int c = 0; c < channels; ++c) dst[c] += src[c] * w[c];
                }
        }
    });
    return out;
}

FeatureMap separableConv2d(const Compute& compute, const FeatureMap& in, const Tensor& depthwise,
                           const Tensor& pointwise, const Tensor& bias, int stride) {
    const FeatureMap spread = depthwiseConv2d(compute, in, depthwise, stride, Padding::kSame);
    return conv2d(compute, spread, pointwise, &bias, 1, Padding::kValid);
}

void scaleLayer(FeatureMap& map, const Tensor& weights, const Tensor& biases) {
    const IeeeFloatMode ieee;
    const int c = map.channels;
    assert(static_cast<int>(weights.values.size()) == c &&
           static_cast<int>(biases.values.size()) == c);
    for (std::size_t i = 0; i < map.values.size(); ++i) {
        const std::size_t k = i % static_cast<std::size_t>(c);
        map.values[i] = map.values[i] * weights.values[k] + biases.values[k];
    }
}

void relu(FeatureMap& map) {
    const IeeeFloatMode ieee;
    for (float& v : map.values) v = v > 0.0f ? v : 0.0f;
}

void addInPlace(FeatureMap& a, const FeatureMap& b) {
    const IeeeFloatMode ieee;
    assert(a.values.size() == b.values.size());
    for (std::size_t i = 0; i < a.values.size(); ++i) a.values[i] += b.values[i];
}

namespace {

// Pooling over the inside taps of each window; take(acc, v) folds a value
// in, finish(acc, n) ends a window of n taps.
template <typename Take, typename Finish>
FeatureMap pool(const FeatureMap& in, int size, int stride, Padding padding, float start, Take take,
                Finish finish) {
    const int oh = outputSize(in.height, size, stride, padding);
    const int ow = outputSize(in.width, size, stride, padding);
    const int top = paddingBefore(in.height, size, stride, padding);
    const int left = paddingBefore(in.width, size, stride, padding);
    const IeeeFloatMode ieee;
    FeatureMap out(oh, ow, in.channels);
    // Channels innermost, so that a window folds into all channels at once;
    // each channel still takes the taps in the order ky, kx.
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            float* acc = out.at(y, x);
            for (int c = 0; c < in.channels; ++c) acc[c] = start;
            int n = 0;
            for (int ky = 0; ky < size; ++ky) {
                const int sy = y * stride + ky - top;
                if (sy < 0 || sy >= in.height) continue;
                for (int kx = 0; kx < size; ++kx) {
                    const int sx = x * stride + kx - left;
                    if (sx < 0 || sx >= in.width) continue;
                    const float* v = in.at(sy, sx);
                    for (int c = 0; c < in.channels; ++c) acc[c] = take(acc[c], v[c]);
                    ++n;
                }
            }
            for (int c = 0; c < in.channels; ++c) acc[c] = finish(acc[c], n);
        }
    return out;
}

}  // namespace

FeatureMap maxPool(const FeatureMap& in, int size, int stride, Padding padding) {
    return pool(
        in, size, stride, padding, -std::numeric_limits<float>::infinity(),
        [](float acc, float v) { return v > acc ? v : acc; }, [](float acc, int) { return acc; });
}

FeatureMap avgPool(const FeatureMap& in, int size, int stride, Padding padding) {
    return pool(
        in, size, stride, padding, 0.0f, [](float acc, float v) { return acc + v; },
        [](float acc, int n) { return acc / static_cast<float>(n); });
}

std::vector<float> globalMean(const FeatureMap& in) {
    const IeeeFloatMode ieee;
    std::vector<float> sums(static_cast<std::size_t>(in.channels), 0.0f);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < in.channels; ++c) sums[c] += in.at(y, x)[c];
    const float n = static_cast<float>(in.height * in.width);
    for (float& s : sums) s /= n;
    return sums;
}

std::vector<float> fullyConnected(const std::vector<float>& in, const Tensor& weights,
                                  const Tensor* bias) {
    const IeeeFloatMode ieee;
    assert(weights.shape.size() == 2 && weights.shape[0] == static_cast<int>(in.size()));
    const int m = weights.shape[1];
    std::vector<float> out(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < in.size(); ++i) sum += in[i] * weights.values[i * m + j];
        out[j] = bias != nullptr ? sum + bias->values[j] : sum;
    }
    return out;
}

}  // namespace facenet

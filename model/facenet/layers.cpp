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

// The epilogue of one output, in the order of ConvEpilogue.
inline float finish(const ConvArgs& a, float sum, int y, int x, int o) {
    if (a.bias != nullptr) sum = sum + a.bias[o];
    if (a.scaleWeights != nullptr) sum = sum * a.scaleWeights[o] + a.scaleBiases[o];
    if (a.residual != nullptr) sum = sum + a.residual->at(y, x)[o];
    if (a.relu) sum = sum > 0.0f ? sum : 0.0f;
    return sum;
}

// Outputs (y, x, o) for o in [o0, o1), x in [x0, x1), one at a time: the
// reference order every path follows, and the tail of the vector paths.
// For one ky the taps (kx, c), kx then c ascending, are the run of kw * cin
// floats from column x * stride of the padded row.
inline void convScalarRange(const ConvArgs& a, int y, int x0, int x1, int o0, int o1) {
    for (int x = x0; x < x1; ++x) {
        float* dst = a.out->at(y, x);
        for (int o = o0; o < o1; ++o) {
            float sum = 0.0f;
            for (int ky = 0; ky < a.kh; ++ky) {
                const float* src = a.in->at(y * a.stride + ky, x * a.stride);
                const float* w = a.filters + static_cast<long>(ky) * a.run * a.cout + o;
                for (int j = 0; j < a.run; ++j) sum += src[j] * w[static_cast<long>(j) * a.cout];
            }
            dst[o] = finish(a, sum, y, x, o);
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

void convScalarSlice(const ConvArgs& a, int y, int o0, int o1) { plain::convVectorSlice(a, y, o0, o1); }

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

void convSse2Slice(const ConvArgs& a, int y, int o0, int o1) {
    sse2::convVectorSlice(a, y, o0, o1);
}
void convAvx2Slice(const ConvArgs& a, int y, int o0, int o1) {
    avx2::convVectorSlice(a, y, o0, o1);
}

#endif

using SliceFn = void (*)(const ConvArgs&, int, int, int);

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
    for (int y = 0; y < padded.height; ++y) {
        const int sy = y - top;
        if (sy < 0 || sy >= in.height) continue;
        for (int x = 0; x < padded.width; ++x) {
            const int sx = x - left;
            if (sx < 0 || sx >= in.width) continue;
            std::memcpy(padded.at(y, x), in.at(sy, sx), sizeof(float) * in.channels);
        }
    }
    return padded;
}

}  // namespace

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
    // Work items are (row, slice of 16 channels), so that small maps of many
    // channels still spread over the lanes.
    constexpr int kSlice = 16;
    const int slices = cout % kSlice == 0 ? cout / kSlice : 1;
    const int sliceWidth = cout / slices;
    const SliceFn fn = sliceFn(compute.simd);
    forEach(compute, oh * slices, [&](int item) {
        const int y = item / slices;
        const int s = item % slices;
        fn(args, y, s * sliceWidth, (s + 1) * sliceWidth);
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
    const int c = map.channels;
    assert(static_cast<int>(weights.values.size()) == c &&
           static_cast<int>(biases.values.size()) == c);
    for (std::size_t i = 0; i < map.values.size(); ++i) {
        const std::size_t k = i % static_cast<std::size_t>(c);
        map.values[i] = map.values[i] * weights.values[k] + biases.values[k];
    }
}

void relu(FeatureMap& map) {
    for (float& v : map.values) v = v > 0.0f ? v : 0.0f;
}

void addInPlace(FeatureMap& a, const FeatureMap& b) {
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
    FeatureMap out(oh, ow, in.channels);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int c = 0; c < in.channels; ++c) {
                float acc = start;
                int n = 0;
                for (int ky = 0; ky < size; ++ky) {
                    const int sy = y * stride + ky - top;
                    if (sy < 0 || sy >= in.height) continue;
                    for (int kx = 0; kx < size; ++kx) {
                        const int sx = x * stride + kx - left;
                        if (sx < 0 || sx >= in.width) continue;
                        acc = take(acc, in.at(sy, sx)[c]);
                        ++n;
                    }
                }
                out.at(y, x)[c] = finish(acc, n);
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

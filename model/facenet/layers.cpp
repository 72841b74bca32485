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

// Shape of one convolution over its padded input.
struct ConvArgs {
    const FeatureMap* in;  // padded: every tap of every output inside
    const float* filters;  // kh x kw x cin x cout
    const float* bias;     // cout, or null
    int stride;
    int kh;
    int kw;
    int cin;
    int cout;
    FeatureMap* out;
};

// Outputs (y, x, o) for o in [o0, o1), x in [0, width), one at a time: the
// reference order every path follows, and the tail of the vector paths.
inline void convScalarRange(const ConvArgs& a, int y, int x0, int x1, int o0, int o1) {
    for (int x = x0; x < x1; ++x) {
        float* dst = a.out->at(y, x);
        for (int o = o0; o < o1; ++o) {
            float sum = 0.0f;
            for (int ky = 0; ky < a.kh; ++ky)
                for (int kx = 0; kx < a.kw; ++kx) {
                    const float* src = a.in->at(y * a.stride + ky, x * a.stride + kx);
                    const float* w =
                        a.filters + (static_cast<long>(ky * a.kw + kx) * a.cin) * a.cout + o;
                    for (int c = 0; c < a.cin; ++c)
                        sum += src[c] * w[static_cast<long>(c) * a.cout];
                }
            dst[o] = a.bias != nullptr ? sum + a.bias[o] : sum;
        }
    }
}

void convScalarSlice(const ConvArgs& a, int y, int o0, int o1) {
    convScalarRange(a, y, 0, a.out->width, o0, o1);
}

#if defined(__x86_64__) || defined(__i386__)

typedef float F32x4 __attribute__((vector_size(16)));
typedef float F32x8 __attribute__((vector_size(32)));

// NP pixels x NV vectors of L channels, starting at pixel x0 and channel ob.
template <typename V, int L, int NP, int NV>
inline __attribute__((always_inline)) void convBlock(const ConvArgs& a, int y, int x0, int ob) {
    V acc[NP][NV] = {};  // +0, as the scalar sum starts
    const long cout = a.cout;
    for (int ky = 0; ky < a.kh; ++ky)
        for (int kx = 0; kx < a.kw; ++kx) {
            const float* src[NP];
            for (int p = 0; p < NP; ++p)
                src[p] = a.in->at(y * a.stride + ky, (x0 + p) * a.stride + kx);
            const float* w = a.filters + (static_cast<long>(ky * a.kw + kx) * a.cin) * cout + ob;
            for (int c = 0; c < a.cin; ++c, w += cout) {
                V wv[NV];
                for (int v = 0; v < NV; ++v) std::memcpy(&wv[v], w + v * L, sizeof(V));
                for (int p = 0; p < NP; ++p) {
                    V s;
                    for (int l = 0; l < L; ++l) s[l] = src[p][c];
                    for (int v = 0; v < NV; ++v) acc[p][v] += s * wv[v];
                }
            }
        }
    for (int p = 0; p < NP; ++p) {
        float* dst = a.out->at(y, x0 + p) + ob;
        for (int v = 0; v < NV; ++v) {
            if (a.bias != nullptr) {
                V b;
                std::memcpy(&b, a.bias + ob + v * L, sizeof(V));
                acc[p][v] += b;
            }
            std::memcpy(dst + v * L, &acc[p][v], sizeof(V));
        }
    }
}

// Channels [o0, o1) of row y: blocks of 4 pixels x 2 vectors, then narrower
// blocks, then the scalar order for what is left.
template <typename V, int L>
inline __attribute__((always_inline)) void convVectorSlice(const ConvArgs& a, int y, int o0,
                                                           int o1) {
    constexpr int kPixels = 4;
    const int width = a.out->width;
    int ob = o0;
    for (; ob + 2 * L <= o1; ob += 2 * L) {
        int x = 0;
        for (; x + kPixels <= width; x += kPixels) convBlock<V, L, kPixels, 2>(a, y, x, ob);
        for (; x < width; ++x) convBlock<V, L, 1, 2>(a, y, x, ob);
    }
    for (; ob + L <= o1; ob += L) {
        int x = 0;
        for (; x + kPixels <= width; x += kPixels) convBlock<V, L, kPixels, 1>(a, y, x, ob);
        for (; x < width; ++x) convBlock<V, L, 1, 1>(a, y, x, ob);
    }
    if (ob < o1) convScalarRange(a, y, 0, width, ob, o1);
}

void convSse2Slice(const ConvArgs& a, int y, int o0, int o1) {
    convVectorSlice<F32x4, 4>(a, y, o0, o1);
}

// AVX2 without FMA: the products are rounded before they are added, as on
// every other path.
__attribute__((target("avx2"))) void convAvx2Slice(const ConvArgs& a, int y, int o0, int o1) {
    convVectorSlice<F32x8, 8>(a, y, o0, o1);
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
                  const Tensor* bias, int stride, Padding padding) {
    assert(filters.shape.size() == 4 && filters.shape[2] == in.channels);
    const int kh = filters.shape[0];
    const int kw = filters.shape[1];
    const int cout = filters.shape[3];
    const int oh = outputSize(in.height, kh, stride, padding);
    const int ow = outputSize(in.width, kw, stride, padding);
    const FeatureMap padded = padInput(in, kh, kw, stride, padding, oh, ow);
    FeatureMap out(oh, ow, cout);
    const ConvArgs args{&padded,
                        filters.values.data(),
                        bias != nullptr ? bias->values.data() : nullptr,
                        stride,
                        kh,
                        kw,
                        in.channels,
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
    forEach(compute, oh, [&](int y) {
        for (int x = 0; x < ow; ++x) {
            float* dst = out.at(y, x);
            for (int c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (int ky = 0; ky < kh; ++ky)
                    for (int kx = 0; kx < kw; ++kx)
                        sum += padded.at(y * stride + ky, x * stride + kx)[c] *
                               f[(ky * kw + kx) * channels + c];
                dst[c] = sum;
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

#ifndef FC_MODEL_FACENET_LAYERS_H
#define FC_MODEL_FACENET_LAYERS_H

// Layers of the face networks, computed as the package's networks define
// them (its NHWC tensors with one image, convolution filters height x width x
// in x out). Every output value is computed by one lane in a fixed order
// given below, in IEEE mode (IeeeFloatMode), so a result does not depend on
// the instruction set, the number of threads, the caller's flush-to-zero
// setting or the platform: the vector paths only compute several outputs
// side by side, each with the scalar path's operations.

#include <vector>

#include "model/facenet/weights.h"
#include "model/facenet/workerPool.h"

namespace facenet {

/// A feature map: height x width x channels floats, channels fastest.
struct FeatureMap {
    int height = 0;
    int width = 0;
    int channels = 0;
    std::vector<float> values;

    FeatureMap() = default;
    /// A map of the given size, all zeros. Sizes must be >= 0.
    FeatureMap(int h, int w, int c);
    float* at(int y, int x) {
        return values.data() + (static_cast<long>(y) * width + x) * channels;
    }
    const float* at(int y, int x) const {
        return values.data() + (static_cast<long>(y) * width + x) * channels;
    }
};

/// The instructions the convolutions run on.
enum class Simd {
    kScalar,  // plain C++: every platform
    kSse2,    // x86-64 baseline, 4 lanes
    kAvx2,    // x86-64 with AVX2 (no fused multiply-add), 8 lanes
};

/// The widest path this processor runs (kScalar off x86-64).
Simd bestSimd();
/// True when this processor can run path.
bool simdAvailable(Simd path);

/// How a layer is computed: the path, and a pool whose lanes share the
/// output rows and channels (null: the calling thread alone). Results are
/// the same bits for every choice.
struct Compute {
    Simd simd = Simd::kScalar;
    WorkerPool* pool = nullptr;
};

/// Puts the calling thread's floating point into IEEE mode for its
/// lifetime: subnormal numbers kept, not flushed to zero (x86 MXCSR FTZ and
/// DAZ, ARM FPSCR FZ cleared), and restores the caller's mode after. Every
/// layer sets it on each lane it runs on, so that a caller that flushes
/// subnormals gets the same bits as one that does not, on every platform.
class IeeeFloatMode {
public:
    IeeeFloatMode();
    ~IeeeFloatMode();
    IeeeFloatMode(const IeeeFloatMode&) = delete;
    IeeeFloatMode& operator=(const IeeeFloatMode&) = delete;

private:
    unsigned m_saved;
};

/// The package's two paddings: valid (no padding) and same (output size
/// ceil(input / stride), the padding split with the smaller part before).
enum class Padding { kValid, kSame };

/// Output size along one axis; 0 when the kernel does not fit (valid).
int outputSize(int input, int kernel, int stride, Padding padding);
/// Padding before the first input along one axis.
int paddingBefore(int input, int kernel, int stride, Padding padding);

/// What a convolution applies to each output after its bias, in this
/// order, each step rounded to float: v = v * scaleWeights[o] +
/// scaleBiases[o] (the scale layer; both or neither), v = v + residual(y, x,
/// o), v = max(v, 0). The same bits as the separate layers.
struct ConvEpilogue {
    const Tensor* scaleWeights = nullptr;  // cout
    const Tensor* scaleBiases = nullptr;   // cout
    const FeatureMap* residual = nullptr;  // the output's size
    bool relu = false;
};

/// 2-D convolution. filters: kh x kw x in.channels x cout; bias: cout or
/// null; stride >= 1 on both axes. out(y, x, o) = sum + bias[o], where sum
/// starts at +0 and adds in(y s + ky - pt, x s + kx - pl, c) * f(ky, kx, c, o)
/// for ky, then kx, then c ascending, a tap outside the input counting as 0;
/// then the epilogue. Each product and sum rounded to float (no fused
/// multiply-add).
FeatureMap conv2d(const Compute& compute, const FeatureMap& in, const Tensor& filters,
                  const Tensor* bias, int stride, Padding padding,
                  const ConvEpilogue& epilogue = ConvEpilogue());

/// Depthwise convolution: filters kh x kw x channels x 1; out(y, x, c) sums
/// in(..., c) * f(ky, kx, c, 0) for ky, then kx ascending, from +0 (taps
/// outside count as 0). No bias.
FeatureMap depthwiseConv2d(const Compute& compute, const FeatureMap& in, const Tensor& filters,
                           int stride, Padding padding);

/// The package's separable convolution with same padding: depthwise
/// (filters kh x kw x c x 1, the given stride), then pointwise (1 x 1 x c x
/// cout, stride 1) plus bias (cout).
FeatureMap separableConv2d(const Compute& compute, const FeatureMap& in, const Tensor& depthwise,
                           const Tensor& pointwise, const Tensor& bias, int stride);

/// The scale layer: x = x * weights[c] + biases[c] (two roundings).
void scaleLayer(FeatureMap& map, const Tensor& weights, const Tensor& biases);
/// x = max(x, 0).
void relu(FeatureMap& map);
/// a += b elementwise; same sizes.
void addInPlace(FeatureMap& a, const FeatureMap& b);

/// Max pooling, size x size windows; same padding ignores outside taps.
FeatureMap maxPool(const FeatureMap& in, int size, int stride, Padding padding);
/// Average pooling: the sum of the window's inside taps (ky, then kx
/// ascending, from +0) divided by their number.
FeatureMap avgPool(const FeatureMap& in, int size, int stride, Padding padding);
/// Mean of each channel over all pixels: the sum in row-major pixel order,
/// from +0, divided by height * width.
std::vector<float> globalMean(const FeatureMap& in);

/// Fully connected: weights n x m (n = in.size()), bias m or null.
/// out[j] = (sum of in[i] * w(i, j) for i ascending, from +0) + bias[j].
std::vector<float> fullyConnected(const std::vector<float>& in, const Tensor& weights,
                                  const Tensor* bias);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_LAYERS_H

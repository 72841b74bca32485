// The recogniser's forward pass, layer for layer as the package computes it:
// a 7 x 7 stride-2 convolution and a 3 x 3 max pool, residual blocks at 32,
// 64, 128 and 256 channels (the first of each width halving the map), a
// global mean and a 256 x 128 fully connected layer.

#include "model/facenet/recognitionNet.h"

#include <cassert>
#include <string>
#include <utility>

namespace facenet {

const char kRecognitionStem[] = "face_recognition_model";

namespace {

struct Block {
    const char* prefix;
    int in;     // input channels
    int out;    // output channels
    bool down;  // halves the map (stride 2, avg-pooled shortcut)
};

// The residual blocks in the order of the forward pass.
constexpr Block kBlocks[] = {
    {"conv32_1", 32, 32, false},      {"conv32_2", 32, 32, false},
    {"conv32_3", 32, 32, false},      {"conv64_down", 32, 64, true},
    {"conv64_1", 64, 64, false},      {"conv64_2", 64, 64, false},
    {"conv64_3", 64, 64, false},      {"conv128_down", 64, 128, true},
    {"conv128_1", 128, 128, false},   {"conv128_2", 128, 128, false},
    {"conv256_down", 128, 256, true}, {"conv256_1", 256, 256, false},
    {"conv256_2", 256, 256, false},   {"conv256_down_out", 256, 256, true},
};

// The package's input normalisation: per-channel means of red, green, blue.
constexpr float kMeanRgb[3] = {122.782f, 117.001f, 104.298f};
constexpr float kInputScale = 255.0f;

void addLayerSpecs(std::vector<TensorSpec>& layout, const std::string& prefix, int kernel, int in,
                   int out) {
    layout.push_back({prefix + "/conv/filters", {kernel, kernel, in, out}});
    layout.push_back({prefix + "/conv/bias", {out}});
    layout.push_back({prefix + "/scale/weights", {out}});
    layout.push_back({prefix + "/scale/biases", {out}});
}

}  // namespace

const std::vector<TensorSpec>& recognitionArchitecture() {
    static const std::vector<TensorSpec> layout = [] {
        std::vector<TensorSpec> s;
        addLayerSpecs(s, "conv32_down", 7, 3, 32);
        for (const Block& b : kBlocks) {
            addLayerSpecs(s, std::string(b.prefix) + "/conv1", 3, b.in, b.out);
            addLayerSpecs(s, std::string(b.prefix) + "/conv2", 3, b.out, b.out);
        }
        s.push_back({"fc", {256, kDescriptorSize}});
        return s;
    }();
    return layout;
}

RecognitionNet::RecognitionNet(Weights weights) : m_weights(std::move(weights)) {
    for (const TensorSpec& wanted : recognitionArchitecture())
        m_weights.get(wanted.name, wanted.shape);
    m_stem = layer("conv32_down");
    for (const Block& b : kBlocks) m_blocks.push_back(residual(b.prefix));
    m_fc = m_weights.find("fc");
}

RecognitionNet::ConvLayer RecognitionNet::layer(const char* prefix) {
    const std::string p = prefix;
    return {packFilters(m_weights.take(p + "/conv/filters")), m_weights.find(p + "/conv/bias"),
            m_weights.find(p + "/scale/weights"), m_weights.find(p + "/scale/biases")};
}

RecognitionNet::Residual RecognitionNet::residual(const char* prefix) {
    const std::string p = prefix;
    return {layer((p + "/conv1").c_str()), layer((p + "/conv2").c_str())};
}

FeatureMap RecognitionNet::convLayer(const Compute& compute, const FeatureMap& in,
                                     const ConvLayer& l, int stride, Padding padding, bool withRelu,
                                     const FeatureMap* residual) const {
    ConvEpilogue epilogue;
    epilogue.scaleWeights = l.scaleWeights;
    epilogue.scaleBiases = l.scaleBiases;
    epilogue.residual = residual;
    epilogue.relu = withRelu;
    return conv2d(compute, in, l.filters, l.bias, stride, padding, epilogue);
}

FeatureMap RecognitionNet::residualBlock(const Compute& compute, const FeatureMap& in,
                                         const Residual& block) const {
    // conv, scale, + shortcut, ReLU: the package's order, in one pass.
    const FeatureMap mid = convLayer(compute, in, block.conv1, 1, Padding::kSame, true, nullptr);
    return convLayer(compute, mid, block.conv2, 1, Padding::kSame, true, &in);
}

FeatureMap RecognitionNet::residualDown(const Compute& compute, const FeatureMap& in,
                                        const Residual& block) const {
    FeatureMap out = convLayer(compute, in, block.conv1, 2, Padding::kValid, true, nullptr);
    out = convLayer(compute, out, block.conv2, 1, Padding::kSame, false, nullptr);
    // The shortcut: a 2 x 2 average pool, zero channels appended when the
    // block widens. Where the convolution's map came out one pixel smaller
    // than the pool's, the package appends a zero row and column to it.
    const FeatureMap pooled = avgPool(in, 2, 2, Padding::kValid);
    FeatureMap sum(pooled.height, pooled.width, out.channels);
    assert(out.height <= pooled.height && out.width <= pooled.width &&
           pooled.channels <= out.channels);
    for (int y = 0; y < sum.height; ++y)
        for (int x = 0; x < sum.width; ++x) {
            float* dst = sum.at(y, x);
            const bool inside = y < out.height && x < out.width;
            for (int c = 0; c < sum.channels; ++c) {
                const float shortcut = c < pooled.channels ? pooled.at(y, x)[c] : 0.0f;
                const float main = inside ? out.at(y, x)[c] : 0.0f;
                dst[c] = shortcut + main;
            }
        }
    relu(sum);
    return sum;
}

std::vector<float> RecognitionNet::describe(const Compute& compute,
                                            const std::vector<float>& rgb) const {
    assert(rgb.size() == static_cast<std::size_t>(kFaceSize) * kFaceSize * 3);
    // The steps between the layers (the normalisation, the shortcuts) in IEEE
    // mode too; each layer sets it on its own lanes.
    const IeeeFloatMode ieee;
    FeatureMap x(kFaceSize, kFaceSize, 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        x.values[i] = (rgb[i] - kMeanRgb[i % 3]) / kInputScale;

    x = convLayer(compute, x, m_stem, 2, Padding::kValid, true, nullptr);
    x = maxPool(x, 3, 2, Padding::kValid);
    for (std::size_t i = 0; i < m_blocks.size(); ++i)
        x = kBlocks[i].down ? residualDown(compute, x, m_blocks[i])
                            : residualBlock(compute, x, m_blocks[i]);
    return fullyConnected(globalMean(x), *m_fc, nullptr);
}

}  // namespace facenet

// The landmark network's forward pass, in the package's order of operations:
// every addition of the dense blocks is nested as the package nests it, since
// float addition is not associative.

#include "model/facenet/landmarkNet.h"

#include <cassert>

namespace facenet {

const char* const kLandmarkStem = "face_landmark_68_model";

namespace {

constexpr int kBlockChannels[4] = {32, 64, 128, 256};
constexpr int kOutputs = 136;
// The package's mean colour (R, G, B), removed before the division by 255.
constexpr float kMeanRgb[3] = {122.782f, 117.001f, 104.298f};

std::string blockName(int block, int conv) {
    return "dense" + std::to_string(block) + "/conv" + std::to_string(conv) + "/";
}

}  // namespace

std::vector<TensorSpec> LandmarkNet::architecture() {
    std::vector<TensorSpec> layout;
    int cin = 3;
    for (int b = 0; b < 4; ++b) {
        const int c = kBlockChannels[b];
        for (int k = 0; k < 4; ++k) {
            const std::string p = blockName(b, k);
            const int in = k == 0 ? cin : c;
            if (b == 0 && k == 0) {
                layout.push_back({p + "filters", {3, 3, in, c}});
            } else {
                layout.push_back({p + "depthwise_filter", {3, 3, in, 1}});
                layout.push_back({p + "pointwise_filter", {1, 1, in, c}});
            }
            layout.push_back({p + "bias", {c}});
        }
        cin = c;
    }
    layout.push_back({"fc/weights", {kBlockChannels[3], kOutputs}});
    layout.push_back({"fc/bias", {kOutputs}});
    return layout;
}

LandmarkNet::LandmarkNet(const Weights& weights) {
    int cin = 3;
    for (int b = 0; b < 4; ++b) {
        const int c = kBlockChannels[b];
        DenseBlock& block = m_blocks[b];
        for (int k = 0; k < 4; ++k) {
            const std::string p = blockName(b, k);
            const int in = k == 0 ? cin : c;
            if (b == 0 && k == 0) {
                block.conv0Filters = weights.get(p + "filters", {3, 3, in, c});
                block.conv0Bias = weights.get(p + "bias", {c});
            } else {
                block.conv[k].depthwise = weights.get(p + "depthwise_filter", {3, 3, in, 1});
                block.conv[k].pointwise = weights.get(p + "pointwise_filter", {1, 1, in, c});
                block.conv[k].bias = weights.get(p + "bias", {c});
            }
        }
        cin = c;
    }
    m_fcWeights = weights.get("fc/weights", {kBlockChannels[3], kOutputs});
    m_fcBias = weights.get("fc/bias", {kOutputs});
}

// out1 = relu(conv0(x)), stride 2; out2 = conv1(out1);
// out3 = conv2(relu(out1 + out2)); out4 = conv3(relu(out1 + (out2 + out3)));
// result relu(out1 + (out2 + (out3 + out4))).
FeatureMap LandmarkNet::denseBlock(const Compute& compute, const FeatureMap& in, int index) const {
    const DenseBlock& block = m_blocks[index];
    FeatureMap out1 =
        index == 0 ? conv2d(compute, in, block.conv0Filters, &block.conv0Bias, 2, Padding::kSame)
                   : separableConv2d(compute, in, block.conv[0].depthwise, block.conv[0].pointwise,
                                     block.conv[0].bias, 2);
    relu(out1);
    auto sep = [&](const FeatureMap& x, int k) {
        return separableConv2d(compute, x, block.conv[k].depthwise, block.conv[k].pointwise,
                               block.conv[k].bias, 1);
    };
    const FeatureMap out2 = sep(out1, 1);

    FeatureMap in3 = out1;
    addInPlace(in3, out2);
    relu(in3);
    const FeatureMap out3 = sep(in3, 2);

    FeatureMap sum23 = out2;  // out2 + out3
    addInPlace(sum23, out3);
    FeatureMap in4 = out1;
    addInPlace(in4, sum23);
    relu(in4);
    const FeatureMap out4 = sep(in4, 3);

    FeatureMap sum34 = out3;
    addInPlace(sum34, out4);
    FeatureMap sum234 = out2;
    addInPlace(sum234, sum34);
    FeatureMap out = out1;
    addInPlace(out, sum234);
    relu(out);
    return out;
}

std::vector<float> LandmarkNet::forward(const Compute& compute, const FeatureMap& input) const {
    assert(input.height == 112 && input.width == 112 && input.channels == 3);
    FeatureMap x = input;
    for (std::size_t i = 0; i < x.values.size(); ++i)
        x.values[i] = (x.values[i] - kMeanRgb[i % 3]) / 255.0f;
    for (int b = 0; b < 4; ++b) x = denseBlock(compute, x, b);
    const FeatureMap pooled = avgPool(x, 7, 2, Padding::kValid);
    return fullyConnected(pooled.values, m_fcWeights, &m_fcBias);
}

}  // namespace facenet

#ifndef FC_MODEL_FACENET_RECOGNITIONNET_H
#define FC_MODEL_FACENET_RECOGNITIONNET_H

// The package's face-recognition network: a ResNet of 29 convolutions that
// turns a 150 x 150 RGB face into a 128-float descriptor.

#include <vector>

#include "model/facenet/layers.h"
#include "model/facenet/weights.h"

namespace facenet {

constexpr int kFaceSize = 150;        // pixels per side of the network's input
constexpr int kDescriptorSize = 128;  // floats of its output

/// The weight file stem: face_recognition_model-weights_manifest.json.
extern const char kRecognitionStem[];

/// The tensors the network needs, with their shapes.
const std::vector<TensorSpec>& recognitionArchitecture();

/// The network with its weights.
class RecognitionNet {
public:
    /// Takes the weights of recognitionArchitecture().
    /// @throws WeightsError(kArchitecture) when a tensor is missing or misshapen.
    explicit RecognitionNet(Weights weights);
    // The layers point into m_weights.
    RecognitionNet(const RecognitionNet&) = delete;
    RecognitionNet& operator=(const RecognitionNet&) = delete;

    /// The descriptor of a face: rgb holds kFaceSize x kFaceSize pixels,
    /// row-major, each red, green, blue in [0, 255]. The package's input
    /// normalisation ((v - mean of the channel) / 255, in float) is applied
    /// here. The same bits for every compute path and pool.
    std::vector<float> describe(const Compute& compute, const std::vector<float>& rgb) const;

private:
    struct ConvLayer {
        const Tensor* filters;
        const Tensor* bias;
        const Tensor* scaleWeights;
        const Tensor* scaleBiases;
    };
    struct Residual {
        ConvLayer conv1;
        ConvLayer conv2;
    };

    ConvLayer layer(const char* prefix) const;
    Residual residual(const char* prefix) const;
    FeatureMap convLayer(const Compute& compute, const FeatureMap& in, const ConvLayer& layer,
                         int stride, Padding padding, bool withRelu,
                         const FeatureMap* residual) const;
    FeatureMap residualBlock(const Compute& compute, const FeatureMap& in,
                             const Residual& block) const;
    FeatureMap residualDown(const Compute& compute, const FeatureMap& in,
                            const Residual& block) const;

    Weights m_weights;
    ConvLayer m_stem;
    std::vector<Residual> m_blocks;  // in order; see kBlocks in the .cpp
    const Tensor* m_fc;
};

}  // namespace facenet

#endif  // FC_MODEL_FACENET_RECOGNITIONNET_H

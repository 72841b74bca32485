#ifndef FC_MODEL_FACENET_LANDMARKNET_H
#define FC_MODEL_FACENET_LANDMARKNET_H

// The package's 68-point landmark network (its FaceLandmark68Net): four
// dense blocks of separable convolutions over a 112 x 112 RGB face, a 7 x 7
// average pool and a fully connected layer to 136 values.

#include <string>
#include <vector>

#include "model/facenet/layers.h"
#include "model/facenet/weights.h"

namespace facenet {

/// The weight files' stem: face_landmark_68_model-weights_manifest.json and
/// its shard.
extern const char* const kLandmarkStem;

class LandmarkNet {
public:
    /// The 49 tensors the network reads, with their shapes, in file order.
    static std::vector<TensorSpec> architecture();

    /// Takes the network's tensors from weights (copied; weights may go).
    /// @throws WeightsError(kArchitecture) when one is missing or misshapen.
    explicit LandmarkNet(const Weights& weights);

    /// The 136 outputs (x0, y0, x1, y1, ...: the points relative to the
    /// input square, 0..1 inside it) for a 112 x 112 x 3 input of R, G, B
    /// values 0..255, as squareInput gives it. The mean colour is removed
    /// and the values divided by 255 first, in float, as the package does.
    /// The same bits for every compute path and pool.
    std::vector<float> forward(const Compute& compute, const FeatureMap& input) const;

private:
    struct Separable {
        Tensor depthwise;
        Tensor pointwise;
        Tensor bias;
    };
    struct DenseBlock {
        Tensor conv0Filters;  // first block only: a plain 3 x 3 convolution
        Tensor conv0Bias;
        Separable conv[4];  // conv[0] unused in the first block
    };
    FeatureMap denseBlock(const Compute& compute, const FeatureMap& in, int index) const;

    DenseBlock m_blocks[4];
    Tensor m_fcWeights;
    Tensor m_fcBias;
};

}  // namespace facenet

#endif  // FC_MODEL_FACENET_LANDMARKNET_H

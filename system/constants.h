#ifndef FC_SYSTEM_CONSTANTS_H
#define FC_SYSTEM_CONSTANTS_H

// Values and conversions that the clustering system and the engine share.
// Internal: not installed.

/// Floats in every feature: what the model produces and matching reads.
constexpr int kFeatureLength = 256;

/// Label, cluster id and cluster-table key of the faces in no cluster.
constexpr int kUnclustered = -1;

/// Kernel similarity of a matching score m in [-1, 1]: (m + 1) * 0.5, in
/// [0, 1] (not clamped: a score outside [-1, 1] maps outside it).
inline float kernelSimilarity(float m) { return (m + 1.0f) * 0.5f; }

/// The 0..1023 score scale: 511.5 + 511.5 * m for a matching score m, before
/// the caller's clamping and truncation; m = 1 maps to the top, kTopScore.
constexpr float kScoreScale = 511.5f;
constexpr int kTopScore = 1023;
inline float scaledScore(float m) {
    const float product = kScoreScale * m;
    return kScoreScale + product;
}

#endif  // FC_SYSTEM_CONSTANTS_H

// The engine's main call sequence: init, load features (or extract them from
// a frame), cluster, read the clusters, release. Built and run with the tests.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/FaceRecognition.h"

int main() {
    FaceRecognition engine;
    char config[] = "standin-v1";  // the model library's init text
    if (engine.itf_tov_Init(config) != 256) return 1;

    // 3 persons, 4 faces each: a person's direction plus a little noise.
    std::uint32_t seed = 1;
    auto next = [&seed] {  // uniform in [-1, 1), the same on every platform
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    };
    std::vector<float> persons(3 * 256);
    for (float& v : persons) v = next();
    for (int face = 0; face < 12; ++face) {  // ids 100 to 111
        float feature[256];
        for (int k = 0; k < 256; ++k) feature[k] = persons[(face / 4) * 256 + k] + 0.3f * next();
        if (engine.itf_tov_loadFaceFeature(feature, 100 + face) != 1) return 1;
    }

    // A face from a camera frame: planar YUV 4:2:0, Y then U then V.
    const int w = 96, h = 96;
    std::vector<unsigned char> frame(w * h + 2 * (w / 2) * (h / 2), 128);
    for (int i = 0; i < w * h; ++i) frame[i] = static_cast<unsigned char>(i % 251);
    float* extracted = engine.itf_tov_extractFeature(frame.data(), 1, w, h, {16, 16, 64, 64});
    if (extracted == nullptr || engine.itf_tov_loadFaceFeature(extracted, 900) != 1) return 1;

    if (engine.itf_tov_runClustering(nullptr) != 1) return 1;  // no earlier clusters
    itf_tov_clusterinfo clusters{0, nullptr};
    if (engine.itf_tov_getClusterInfo(&clusters) < 0) return 1;
    for (int c = 0; c < clusters.count; ++c) {
        const itf_tov_clusteritem& item = clusters.items[c];
        std::printf("cluster %d, representative %d:", item.id, item.representativeId);
        for (int m = 0; m < item.memberCount; ++m) std::printf(" %d", item.members[m]);
        std::printf("\n");
    }
    engine.itf_tov_releaseClusterInfo(&clusters);  // or hand it to the next request first
    engine.itf_tov_Release();
    return 0;
}

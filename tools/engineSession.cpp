/*
 * Holds one recognition engine for the length of a scope and turns its refusals into
 * std::runtime_error. A clustering run goes configure, cluster, report: cluster loads the faces
 * and sends the request, the result stays inside the engine, and report copies it out.
 * ClusterInfoView and fromClusterInfo translate between ClusterReport and the engine's own list,
 * so callers never handle the engine's arrays.
 */
#include "tools/engineSession.h"

#include <stdexcept>

namespace fctool {

EngineSession::EngineSession(const std::string& modelConfig) {
    std::vector<char> text(modelConfig.begin(), modelConfig.end());
    text.push_back('\0');
    // Success is the feature length itself, 256, which extract later relies on when it copies that
    // many floats. A constructor that throws never gets its destructor run, so this branch has to
    // release the engine itself.
    if (m_engine.itf_tov_Init(text.data()) != kFeatureLength) {
        m_engine.itf_tov_Release();
        throw std::runtime_error("the model library refused the initialisation text \"" +
                                 modelConfig + "\"");
    }
}

EngineSession::~EngineSession() { m_engine.itf_tov_Release(); }

std::vector<float> EngineSession::extract(std::vector<unsigned char>& frame, int width, int height,
                                          itf_tov_faceroi face) {
    constexpr int kFrameParam = 1;  // any positive value: the engine only checks it
    const float* feature =
        m_engine.itf_tov_extractFeature(frame.data(), kFrameParam, width, height, face);
    if (feature == nullptr) {
        throw std::runtime_error("the model library found no feature in the rectangle (" +
                                 std::to_string(face.x) + ", " + std::to_string(face.y) + ", " +
                                 std::to_string(face.width) + ", " + std::to_string(face.height) +
                                 ")");
    }
    // The engine lends its buffer only until the next extraction.
    return std::vector<float>(feature, feature + kFeatureLength);
}

void EngineSession::configure(bool fast, int threads, itf_tov_progress progress, void* user) {
    const int mode = fast ? FaceRecognition::kModeFast : FaceRecognition::kModeExact;
    if (m_engine.itf_tov_setClusteringMode(mode) != 1)
        throw std::runtime_error("the engine refused the clustering mode");
    // A refusal here throws with the new mode already set and the callback still the old one.
    if (m_engine.itf_tov_setThreadCount(threads) != 1)
        throw std::runtime_error("the engine could not use " + std::to_string(threads) +
                                 " threads");
    m_engine.itf_tov_setProgressCallback(progress, user);
}

void EngineSession::cluster(const std::vector<FaceFeature>& faces, const ClusterReport* existing) {
    std::vector<float> scratch;
    for (const FaceFeature& face : faces) {
        scratch = face.feature;  // the engine takes a non-const pointer
        // Faces go in one at a time: if the third of five is refused, two are already loaded and
        // no request has run.
        if (m_engine.itf_tov_loadFaceFeature(scratch.data(), face.id) != 1) {
            throw std::runtime_error("the engine refused face " + std::to_string(face.id) +
                                     " (itf_tov_loadFaceFeature returned -1)");
        }
    }
    int result = 0;
    if (existing == nullptr) {
        result = m_engine.itf_tov_runClustering(nullptr);
    } else {
        // The view must stay alive for the whole call that uses its list.
        ClusterInfoView view(*existing);
        result = m_engine.itf_tov_runClustering(view.list());
    }
    if (result != 1) {
        throw std::runtime_error("the engine refused the clustering request" +
                                 std::string(existing ? " with the existing clusters" : "") +
                                 " (itf_tov_runClustering returned " + std::to_string(result) +
                                 ")");
    }
}

ClusterReport EngineSession::report() {
    itf_tov_clusterinfo list{0, nullptr};
    const int count = m_engine.itf_tov_getClusterInfo(&list);
    // Released on every path, also when copying runs out of memory.
    struct Release {
        FaceRecognition& engine;
        itf_tov_clusterinfo& list;
        ~Release() { engine.itf_tov_releaseClusterInfo(&list); }
    } release{m_engine, list};
    // The guard above is already in place, so a negative count releases the list too. On success
    // the return value is built before the guard's destructor runs, while the arrays still exist.
    if (count < 0) {
        throw std::runtime_error(
            "the engine could not report its clusters "
            "(itf_tov_getClusterInfo returned " +
            std::to_string(count) + ")");
    }
    return fromClusterInfo(list);
}

// feature is a copy, which gives the engine a writable pointer without touching the caller's
// vector. It must hold kFeatureLength values, because that length is passed whatever the vector's
// size.
int EngineSession::recommend(const ClusterReport& known, std::vector<float> feature) {
    ClusterInfoView view(known);
    return m_engine.itf_tov_recommendCluster(view.list(), feature.data(), kFeatureLength);
}

}  // namespace fctool

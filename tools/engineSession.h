#ifndef FC_TOOLS_ENGINESESSION_H
#define FC_TOOLS_ENGINESESSION_H

// One initialised engine for the tool's commands, released when it goes.

#include <string>
#include <vector>

#include "engine/FaceRecognition.h"
#include "tools/clusterReport.h"
#include "tools/featureFile.h"

namespace fctool {

class EngineSession {
public:
    /// Initialises the engine with the model library's initialisation text.
    /// @throws std::runtime_error when the model library refuses it.
    explicit EngineSession(const std::string& modelConfig);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    /// Feature of the face rectangle of a planar YUV 4:2:0 frame.
    /// @throws std::runtime_error when the model library refuses the face.
    std::vector<float> extract(std::vector<unsigned char>& frame, int width, int height,
                               itf_tov_faceroi face);

    /// Settings of the following requests: the fast mode or the exact
    /// one, the thread count, and a progress callback (null for none).
    /// @throws std::runtime_error when the engine refuses a setting.
    void configure(bool fast, int threads, itf_tov_progress progress, void* user);

    /// Loads the faces and runs one clustering request with the existing
    /// clusters (null for none). The result is read with report().
    /// @throws std::runtime_error naming the engine call that refused a face
    ///         or the request.
    void cluster(const std::vector<FaceFeature>& faces, const ClusterReport* existing);

    /// The engine's cluster list after the last request, copied out; the
    /// engine's arrays are released.
    /// @throws std::runtime_error when the engine cannot fill the list.
    ClusterReport report();

    /// The id of the known cluster that fits the feature best, or -1.
    int recommend(const ClusterReport& known, std::vector<float> feature);

    FaceRecognition& engine() { return m_engine; }

private:
    FaceRecognition m_engine;
};

}  // namespace fctool

#endif  // FC_TOOLS_ENGINESESSION_H

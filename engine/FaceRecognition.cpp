#include "engine/FaceRecognition.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "engine/boundary.h"
#include "engine/yuv420.h"
#include "model/NXFM.h"
#include "system/FaceClusteringSystem.h"
#include "system/constants.h"

namespace {

constexpr int kLandmarkPoints = 13;  // points of the landmark overload

using Plane = std::unique_ptr<unsigned char, FreeDeleter>;

// x + extent as a FaceRect edge. Sums beyond int saturate instead of
// overflowing; such an edge lies outside any frame either way.
int rectEdge(std::int32_t origin, std::int32_t extent) {
    const std::int64_t edge = static_cast<std::int64_t>(origin) + extent;
    if (edge > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (edge < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(edge);
}

// Bytes of one width x height plane, or false when the three planes could
// not fit in the address space anyway.
bool planeBytes(int width, int height, std::size_t& bytes) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > std::numeric_limits<std::size_t>::max() / 3) return false;
    bytes = static_cast<std::size_t>(pixels);
    return true;
}

// Converts the frame, asks the model for the feature and copies it into
// feature only when the model accepted the face. landmarks may be null (the
// overload without them). Frees the planes on every path.
float* extract(NXFM& model, float* feature, unsigned char* frame, int width, int height,
               const itf_tov_faceroi& face, KTRZ13PT_KEY_POINT_2D* landmarks) {
    std::size_t bytes = 0;
    if (!planeBytes(width, height, bytes)) return nullptr;
    Plane blue(static_cast<unsigned char*>(std::malloc(bytes)));
    Plane green(static_cast<unsigned char*>(std::malloc(bytes)));
    Plane red(static_cast<unsigned char*>(std::malloc(bytes)));
    if (!blue || !green || !red) return nullptr;

    yuv420_to_bgr(frame, blue.get(), green.get(), red.get(), width, height);

    const FaceRect rect{face.x, face.y, rectEdge(face.x, face.width),
                        rectEdge(face.y, face.height)};
    // The model writes here first, so a refused face leaves the last feature.
    float out[kFeatureLength];
    const int status =
        landmarks != nullptr
            ? model.NX_FM_Feature_Extraction(frame, blue.get(), green.get(), red.get(), width,
                                             height, rect, out, landmarks)
            : model.NX_FM_Feature_Extraction(frame, blue.get(), green.get(), red.get(), width,
                                             height, rect, out);
    if (status != 0) return nullptr;
    std::memcpy(feature, out, sizeof(out));
    return feature;
}

// Score scale of a matching score. The product is rounded to float before
// the addition. Out-of-range values are settled before the cast, since
// converting them to int would be undefined: NaN and everything at or
// below 0 give 0, everything at or above 1023 gives 1023; in between the
// value is truncated toward zero.
int scoreOf(float m) {
    const float s = scaledScore(m);
    if (!(s > 0.0f)) return 0;
    if (s >= static_cast<float>(kTopScore)) return kTopScore;
    return static_cast<int>(s);
}

// Releases and deletes a model object. Its release status is the result;
// a release that throws counts as a failed one.
int destroyModel(NXFM* model) {
    int status = -1;
    try {
        status = model->NX_FM_ReleaseAll();
    } catch (...) {
        status = -1;
    }
    delete model;
    return status;
}

}  // namespace

FaceRecognition::FaceRecognition()
    : m_model(nullptr), m_control(0), m_system(nullptr), m_feature(nullptr) {}

int FaceRecognition::itf_tov_Init(char* config) {
    return atBoundary(m_control, Access::AnyState, 0, [&](EngineLock* lock) {
        // Step 1: the old model goes first, also when the new one is then
        // refused. Until a new one is accepted the engine is not Ready, so
        // nothing reaches the system's copy of the deleted handle.
        if (m_model != nullptr) {
            destroyModel(m_model);
            m_model = nullptr;
        }
        lock->setState(EngineState::Empty);

        m_model = new NXFM();  // value-initialised: all 20 bytes zero
        lock->setState(EngineState::Refused);
        if (m_model->NX_FM_Init(config) != 0) return 0;

        // Everything new is built before anything old is dropped, so that
        // running out of memory here leaves the state of a refused
        // initialisation: model in place, old system and buffer kept.
        std::unique_ptr<FaceClusteringSystem> system(new FaceClusteringSystem());
        std::unique_ptr<float[]> feature(new float[kFeatureLength]);
        const int status = system->init(m_model);

        delete m_system;
        m_system = system.release();
        delete[] m_feature;
        m_feature = feature.release();
        if (status < 1) return status;
        lock->setState(EngineState::Ready);
        return kFeatureLength;
    });
}

int FaceRecognition::itf_tov_Release() {
    return atBoundary(m_control, Access::AnyState, 0, [&](EngineLock* lock) {
        int result = 0;
        if (m_model != nullptr) {
            result = destroyModel(m_model) == 0 ? 1 : 0;
            m_model = nullptr;
        }
        delete m_system;
        m_system = nullptr;
        delete[] m_feature;
        m_feature = nullptr;
        lock->setState(EngineState::Empty);
        return result;
    });
}

// Reads nothing of the object, so it takes no lock and answers at once, also
// while a request runs.
int FaceRecognition::itf_tov_getDim() { return kFeatureLength; }

float* FaceRecognition::itf_tov_extractFeature(unsigned char* frame, int frameParam, int width,
                                               int height, itf_tov_faceroi face,
                                               itf_tov_landmark* landmarks) {
    return atBoundary<float*>(m_control, Access::Ready, nullptr, [&](EngineLock*) -> float* {
        if (frame == nullptr || frameParam <= 0 || height <= 0 || width <= 0 ||
            landmarks == nullptr)
            return nullptr;
        KTRZ13PT_KEY_POINT_2D points[kLandmarkPoints];
        static_assert(sizeof(points) == sizeof(*landmarks), "landmarks are copied byte for byte");
        std::memcpy(points, landmarks, sizeof(points));
        return extract(*m_model, m_feature, frame, width, height, face, points);
    });
}

float* FaceRecognition::itf_tov_extractFeature(unsigned char* frame, int frameParam, int width,
                                               int height, itf_tov_faceroi face) {
    return atBoundary<float*>(m_control, Access::Ready, nullptr, [&](EngineLock*) -> float* {
        if (frame == nullptr || frameParam <= 0 || height <= 0 || width <= 0) return nullptr;
        return extract(*m_model, m_feature, frame, width, height, face, nullptr);
    });
}

int FaceRecognition::itf_tov_compareFeature(float* a, float* b) {
    return atBoundary(m_control, Access::Ready, -1, [&](EngineLock*) {
        if (a == nullptr || b == nullptr) return -1;
        if (!allFinite(a, kFeatureLength) || !allFinite(b, kFeatureLength)) return -1;
        return scoreOf(m_model->NX_FM_Feature_Matching(a, b));
    });
}

int FaceRecognition::itf_tov_compareFeatures(float* probe, float* others, int count, int* scores) {
    return atBoundary(m_control, Access::Ready, -1, [&](EngineLock*) {
        if (probe == nullptr || count < 0 ||
            (count > 0 && (others == nullptr || scores == nullptr)))
            return -1;
        if (!allFinite(probe, kFeatureLength)) return -1;
        for (int i = 0; i < count; ++i) {
            float* const other = others + static_cast<std::size_t>(i) * kFeatureLength;
            scores[i] = allFinite(other, kFeatureLength)
                            ? scoreOf(m_model->NX_FM_Feature_Matching(probe, other))
                            : -1;
        }
        return count;
    });
}

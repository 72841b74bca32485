// The model library's interface over its two models: the stand-in (an
// image descriptor, model/standin.h) and, where it is built, the face
// network (model/facenet/). The init text's first word picks the model.
// model/README.md describes the behaviour and the status codes.

#include "model/NXFM.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "model/modelStatus.h"
#include "model/scoreMap.h"
#include "model/standin.h"
#if defined(FC_MODEL_FACENET)
#include "model/facenet/facenetModel.h"
#endif

namespace {

// m_state[0] of an initialised object; anything else means uninitialised.
constexpr std::int32_t kReadyMark = 0x53544e31;   // stand-in, plain cosine
constexpr std::int32_t kMappedMark = 0x53544d31;  // stand-in, mapped cosine: a, b in m_state[1..4]
constexpr std::int32_t kFacenetMark =
    0x46434e31;  // face network: its state's pointer in m_state[1..]

static_assert(sizeof(std::int32_t) + 2 * sizeof(double) <= 20,
              "the mark and the map's two doubles fit the object's state");
static_assert(sizeof(std::int32_t) + sizeof(void*) <= 20,
              "the mark and a pointer fit the object's state");

bool isStandin(const std::int32_t* state) {
    return state[0] == kReadyMark || state[0] == kMappedMark;
}

model::ScoreMap standinMap(const std::int32_t* state) {
    model::ScoreMap map;
    map.mapped = state[0] == kMappedMark;
    if (map.mapped) {
        std::memcpy(&map.a, &state[1], sizeof map.a);
        std::memcpy(&map.b, &state[3], sizeof map.b);
    }
    return map;
}

#if defined(FC_MODEL_FACENET)
facenet::FacenetState* facenetOf(const std::int32_t* state) {
    if (state[0] != kFacenetMark) return nullptr;
    facenet::FacenetState* p = nullptr;
    std::memcpy(&p, &state[1], sizeof p);
    return p;
}
#endif

// Frees what an earlier initialisation holds and zero-fills the state.
void release(std::int32_t* state) {
#if defined(FC_MODEL_FACENET)
    delete facenetOf(state);
#endif
    std::memset(state, 0, 5 * sizeof(std::int32_t));
}

int extract(std::int32_t* state, const unsigned char* b, const unsigned char* g,
            const unsigned char* r, int width, int height, const FaceRect& rect,
            const KTRZ13PT_KEY_POINT_2D* landmarks, float* out) {
    if (isStandin(state))
        return model::standinExtract(b, g, r, width, height, rect, landmarks, out);
#if defined(FC_MODEL_FACENET)
    if (const facenet::FacenetState* f = facenetOf(state))
        return facenet::facenetExtract(*f, b, g, r, width, height, rect, landmarks, out);
#endif
    return model::kNotInitialised;
}

}  // namespace

int NXFM::NX_FM_Init(const char* config) {
    release(m_state);
#if defined(FC_MODEL_FACENET)
    if (facenet::isFacenetConfig(config)) {
        std::unique_ptr<facenet::FacenetState> state;
        const int status = facenet::facenetInit(config, state);
        if (status != model::kOk) return status;
        facenet::FacenetState* p = state.release();
        std::memcpy(&m_state[1], &p, sizeof p);
        m_state[0] = kFacenetMark;
        return model::kOk;
    }
#endif
    model::ScoreMap map;
    if (!model::parseStandinConfig(config, map)) return model::kBadConfig;
    if (map.mapped) {
        std::memcpy(&m_state[1], &map.a, sizeof map.a);
        std::memcpy(&m_state[3], &map.b, sizeof map.b);
    }
    m_state[0] = map.mapped ? kMappedMark : kReadyMark;
    return model::kOk;
}

int NXFM::NX_FM_ReleaseAll() {
    // Always succeeds, also after a refused initialisation, whose state is
    // all zeros.
    release(m_state);
    return model::kOk;
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* /*frame*/, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out) {
    return extract(m_state, b, g, r, width, height, rect, nullptr, out);
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* /*frame*/, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out, KTRZ13PT_KEY_POINT_2D* landmarks) {
    return extract(m_state, b, g, r, width, height, rect, landmarks, out);
}

float NXFM::NX_FM_Feature_Matching(float* a, float* b) {
    if (a == nullptr || b == nullptr) return 0.0f;
    if (isStandin(m_state)) return model::matchFeatures(a, b, standinMap(m_state));
#if defined(FC_MODEL_FACENET)
    if (const facenet::FacenetState* f = facenetOf(m_state))
        return model::matchFeatures(a, b, f->map);
#endif
    return 0.0f;
}

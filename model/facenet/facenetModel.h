#ifndef FC_MODEL_FACENET_FACENETMODEL_H
#define FC_MODEL_FACENET_FACENETMODEL_H

// The face network as a model of the model library: its initialisation
// text, its state and its extraction. model/README.md describes the text,
// the weight folder and the status codes.

#include <memory>
#include <string>

#include "model/NXFM.h"
#include "model/facenet/landmarkNet.h"
#include "model/facenet/layers.h"
#include "model/facenet/recognitionNet.h"
#include "model/facenet/workerPool.h"
#include "model/scoreMap.h"

namespace facenet {

/// First word of the face network's initialisation text.
extern const char kFacenetConfigName[];

/// The default score map, fitted on real photos: clamp(5.93 cos - 4.96).
constexpr double kDefaultMapA = 5.93;
constexpr double kDefaultMapB = -4.96;

/// Everything an initialised face network holds.
struct FacenetState {
    model::ScoreMap map;
    std::unique_ptr<WorkerPool> pool;  // null for one thread
    Compute compute;
    std::unique_ptr<LandmarkNet> landmarks;
    std::unique_ptr<RecognitionNet> recogniser;
};

/// The words of a face network text, before anything is loaded.
struct FacenetConfig {
    model::ScoreMap map;
    std::string folder;  // empty: the default folder
    int threads = 1;
    Simd simd = Simd::kAvx2;  // the widest path asked for; narrowed to what the processor has
};

/// True when text's first word is the face network's.
bool isFacenetConfig(const char* text);

/// Parses "facenet-v1" and its optional words (model=DIR, a=A, b=B,
/// threads=N, simd=scalar|sse2|avx2, each at most once, single spaces).
/// False when malformed.
bool parseFacenetConfig(const char* text, FacenetConfig& config);

/// The folder used when the text names none: share/fcengine/facenet beside
/// the library's lib folder (up to three folders up), else, for the build
/// tree's library only, the build tree's weights; else empty (init then
/// refuses with the missing-folder status).
std::string defaultWeightFolder();

/// Initialises from a text whose first word is the face network's: kOk and
/// state set, or a refusal status (model/modelStatus.h) and state null.
/// Never throws.
int facenetInit(const char* text, std::unique_ptr<FacenetState>& state);

/// The feature of a face: the 128-float descriptor, then 128 zeros. kOk, or
/// a refusal status with out unwritten. Never throws.
int facenetExtract(const FacenetState& state, const unsigned char* b, const unsigned char* g,
                   const unsigned char* r, int width, int height, const FaceRect& rect,
                   const KTRZ13PT_KEY_POINT_2D* landmarks, float* out);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_FACENETMODEL_H

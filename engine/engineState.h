#ifndef FC_ENGINE_ENGINESTATE_H
#define FC_ENGINE_ENGINESTATE_H

// Internal to the engine: the state test that every FaceRecognition method
// except itf_tov_Init, itf_tov_Release and itf_tov_getDim makes first.

#include "system/FaceClusteringSystem.h"

class NXFM;

/// True when the engine may use its model, clustering system and feature
/// buffer: a model exists and the clustering system holds that very handle.
/// itf_tov_Init attaches a system (together with a feature buffer) only after
/// the model library accepted the model, and detaches it whenever it deletes
/// the model, so a refused or failed initialisation never reads as ready.
inline bool engineReady(const NXFM* model, const FaceClusteringSystem* system) {
    return model != nullptr && system != nullptr && system->model() == model;
}

#endif  // FC_ENGINE_ENGINESTATE_H

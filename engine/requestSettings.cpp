#include <atomic>

#include "engine/FaceRecognition.h"
#include "engine/engineState.h"
#include "system/FaceClusteringSystem.h"

namespace {

constexpr int kError = -1;
constexpr int kDone = 1;

}  // namespace

int FaceRecognition::itf_tov_setClusteringMode(int mode) {
    if (!engineReady(m_model, m_system)) return kError;
    if (mode != kModeDescribed && mode != kModeFast) return kError;
    m_system->requestControl().solver = mode == kModeFast ? EigenSolver::TopK : EigenSolver::Jacobi;
    return kDone;
}

int FaceRecognition::itf_tov_setThreadCount(int n) {
    if (!engineReady(m_model, m_system)) return kError;
    if (n < 1 || n > kMaxThreads) return kError;
    try {
        m_system->setThreadCount(n);
    } catch (...) {
        return kError;  // the system is left with one thread
    }
    return kDone;
}

int FaceRecognition::itf_tov_setProgressCallback(itf_tov_progress callback, void* user) {
    if (!engineReady(m_model, m_system)) return kError;
    RequestControl& control = m_system->requestControl();
    control.progress = callback;
    control.progressUser = user;
    return kDone;
}

int FaceRecognition::itf_tov_cancelClustering() {
    // Takes no lock: it must reach a request that holds the engine.
    if (!engineReady(m_model, m_system)) return kError;
    m_system->requestControl().cancel.store(true);
    return kDone;
}

#include <atomic>

#include "engine/FaceRecognition.h"
#include "engine/boundary.h"
#include "engine/engineControl.h"
#include "system/FaceClusteringSystem.h"

namespace {

constexpr int kError = -1;
constexpr int kDone = 1;

}  // namespace

int FaceRecognition::itf_tov_setClusteringMode(int mode) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        if (mode != kModeExact && mode != kModeFast) return kError;
        m_system->requestControl().solver =
            mode == kModeFast ? EigenSolver::TopK : EigenSolver::Jacobi;
        return kDone;
    });
}

int FaceRecognition::itf_tov_setThreadCount(int n) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        if (n < 1 || n > kMaxThreads) return kError;
        // A thread that cannot be started throws: the system is left with
        // one thread, and the boundary answers -1.
        m_system->setThreadCount(n);
        return kDone;
    });
}

int FaceRecognition::itf_tov_setProgressCallback(itf_tov_progress callback, void* user) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        RequestControl& control = m_system->requestControl();
        control.progress = callback;
        control.progressUser = user;
        return kDone;
    });
}

int FaceRecognition::itf_tov_cancelClustering() {
    // Takes no lock: it must reach a request that holds the engine. The
    // state and the system change only in itf_tov_Init and itf_tov_Release,
    // which must not run at the same time as this call.
    return atBoundary(m_control, Access::Stateless, kError, [&](EngineLock*) {
        if (peekState(m_control) != EngineState::Ready || m_system == nullptr) return kError;
        m_system->requestControl().cancel.store(true);
        return kDone;
    });
}

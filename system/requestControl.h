#ifndef FC_SYSTEM_REQUESTCONTROL_H
#define FC_SYSTEM_REQUESTCONTROL_H

// Internal to the system: the settings a clustering request runs with, and
// the stage tracker that times the stages, reports progress and polls the
// cancel flag. One mechanism serves the progress callback and the benchmark.

#include <atomic>
#include <chrono>

#include "clustering/kernelClustering.h"

class ThreadPool;

/// The stages of a request, in the order they run (the two passes repeat
/// LeaderGrouping .. Pruning). The values are those of the exported
/// itf_tov_stage constants.
enum class RequestStage : int {
    Kernel = 0,          ///< the similarity kernel's matching calls
    LeaderGrouping = 1,  ///< partner test, candidate kernel, leader groups
    Spectral = 2,        ///< eigendecomposition and k-means
    SplitMerge = 3,      ///< the five split/merge rounds
    Pruning = 4,         ///< pruning and the cluster table
    ExistingMerge = 5,   ///< merge with the caller's clusters
};
constexpr int kRequestStages = 6;
constexpr int kRequestPasses = 2;

/// Called on the request's thread, with the engine's lock held: stage is a
/// RequestStage value, fraction the share of the whole request done (from 0,
/// never decreasing, last call 1). It must not call back into the same engine.
using ProgressCallback = void (*)(int stage, float fraction, void* user);

/// What a benchmark reads after a request: seconds per pass and stage (the
/// kernel and the merge are counted under pass 0) and the eigensolver's work.
struct StageTimes {
    double seconds[kRequestPasses][kRequestStages] = {};
    EigenStats eigen[kRequestPasses];
};

/// The settings of the requests of one system object.
struct RequestControl {
    EigenSolver solver = EigenSolver::Jacobi;
    ThreadPool* pool = nullptr;  ///< null: one thread; not owned
    ProgressCallback progress = nullptr;
    void* progressUser = nullptr;
    /// Set from any thread to stop the running request; cleared when a
    /// request starts. Not guarded by the engine's lock.
    std::atomic<bool> cancel{false};
    StageTimes* times = nullptr;  ///< optional output, not owned
};

/// One request's view of its control: which stage runs, how long each took,
/// the fraction of the whole done. Every call polls the cancel flag and
/// throws RequestCancelled when it is set.
class RequestTracker {
public:
    explicit RequestTracker(RequestControl& control);

    /// Ends the current stage (its time is added) and starts stage in the
    /// given pass (0 or 1), reporting the fraction at its start.
    void enter(RequestStage stage, int pass);
    /// Reports progress inside the current stage, done in [0, 1]; reports
    /// when the whole-request fraction moved by 1/200 or more, or 0.2 s
    /// passed since the last report (the fraction may then repeat), so that
    /// a caller polling for an interrupt in its callback is called often.
    void within(double done);
    /// within() without the poll: never throws, so that a numeric step can
    /// report from inside its lanes' work (it polls the flag itself).
    void note(double done);
    /// Throws RequestCancelled when the cancel flag is set.
    void poll() const;
    /// Polls, ends the last stage and reports 1.
    void finish();

    const std::atomic<bool>* cancelFlag() const { return &m_control.cancel; }
    EigenStats* eigenStats(int pass) const;

private:
    using Clock = std::chrono::steady_clock;
    void closeStage();
    void report(float fraction);

    RequestControl& m_control;
    Clock::time_point m_started;
    bool m_inStage = false;
    RequestStage m_stage = RequestStage::Kernel;
    int m_pass = 0;
    float m_reported = -1.0f;
    Clock::time_point m_lastReport;
};

#endif  // FC_SYSTEM_REQUESTCONTROL_H

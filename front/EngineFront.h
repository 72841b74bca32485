#ifndef FC_FRONT_ENGINEFRONT_H
#define FC_FRONT_ENGINEFRONT_H

// The layer that the Python module and the Java glue share: one engine behind
// a lock, every input checked before the engine sees it, results copied out
// into plain values, and failures reported as exceptions with their reason.
// Each call leaves no face loaded in the engine, so calls are independent:
// nothing but the model and the request settings (mode, thread count)
// survives from one call to the next.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/FaceRecognition.h"
#include "front/clusterRules.h"

namespace fcfront {

constexpr int kLandmarkValues = 26;                        // 13 points, x and y
constexpr const char* kDefaultModelConfig = "standin-v1";  // the stand-in model's text

/// What went wrong, for the language front to pick its exception type.
enum class ErrorKind {
    InvalidArgument,  ///< the caller's input breaks the documented form; nothing ran
    Closed,           ///< the engine was closed
    Refused,          ///< the model library or the engine refused the call, or it was
                      ///< made from inside a running call (its progress callback)
    OutOfMemory,      ///< memory ran out, or the request's working set cannot fit
    Cancelled,        ///< cancel() stopped the request; nothing changed
};

/// Thrown by every EngineFront method; what() names the reason.
class FrontError : public std::runtime_error {
public:
    FrontError(ErrorKind kind, const std::string& what, std::optional<Rule> rule = std::nullopt)
        : std::runtime_error(what), m_kind(kind), m_rule(rule) {}
    ErrorKind kind() const { return m_kind; }
    /// The rule of clusterRules.h the input broke, for InvalidArgument
    /// errors found by it; nothing otherwise.
    std::optional<Rule> rule() const { return m_rule; }

private:
    ErrorKind m_kind;
    std::optional<Rule> m_rule;
};

/// A cluster as the fronts hand it around. id -1 holds the faces in no
/// cluster and has no feature and representative -1; a cluster with id >= 0
/// has members, one of them its representative, and the representative's
/// 256-float feature (the rules: checkCluster in clusterRules.h).
struct Cluster {
    int id = -1;
    std::vector<int> members;    ///< face ids
    int representativeId = -1;   ///< -1 for id -1
    std::vector<float> feature;  ///< 256 values for id >= 0, empty for id -1
};

/// The clustering algorithm of a request (the engine's kModeExact and
/// kModeFast): Exact is the Jacobi rotations, the same bits everywhere; Fast takes the
/// leading eigenvectors from a standard solver, deterministic for any thread
/// count but with different, equally good clusters.
enum class Mode { Exact, Fast };

/// "exact" or "fast".
const char* modeName(Mode mode);
/// The mode a name ("exact", "fast") stands for. @throws
/// FrontError(InvalidArgument) for any other text.
Mode modeNamed(const std::string& name);

/// The stage of a request while cluster() loads its faces into the engine,
/// before the engine's own stages (the itf_tov_stage values).
constexpr int kStageLoading = -1;

/// The name of a request stage (kStageLoading or an itf_tov_stage value) as
/// the fronts hand it on: "loading", "kernel", "leader_grouping",
/// "spectral", "split_merge", "pruning", "existing_merge"; "unknown" for
/// another value.
const char* stageName(int stage);

/// Progress of a clustering request: stage kStageLoading or an itf_tov_stage
/// value, fraction the share of the request done (from 0, never
/// decreasing, the last call 1; 0 while loading).
/// Runs on the thread of the call that made the request while it holds the
/// engine, so it must not call the same EngineFront, cancel() excepted (such
/// a call throws Refused). It may throw: the request is then stopped, no
/// further progress call is made, and the call that made the request throws
/// that exception once the engine has stopped, with nothing changed. An
/// exception at the last call (fraction 1), when the engine no longer
/// stops, is thrown all the same (cluster() drops its result; see
/// withEngine for work of the caller's own).
using Progress = std::function<void(int stage, float fraction)>;

/// Checks one cluster handed in by a caller against checkCluster of
/// clusterRules.h (an id >= -1; -1 without feature or representative; an id
/// >= 0 with members, a representative among them and 256 finite values).
/// @throws FrontError(InvalidArgument) with the rule's message and the rule.
void checkCluster(const Cluster& cluster);

/// One engine, initialised with a model configuration text, and a lock that
/// every method but cancel() takes, so one object may be shared by threads
/// (calls run one at a time). close() releases the engine; later calls throw
/// Closed. A call made on the thread that holds the lock (from a progress
/// callback) throws Refused instead of waiting for itself.
class EngineFront {
public:
    /// @throws FrontError: InvalidArgument when config holds a NUL character
    ///         (the model library would read only the text before it);
    ///         Refused when the model library refuses config.
    explicit EngineFront(const std::string& config = kDefaultModelConfig);
    ~EngineFront();
    EngineFront(const EngineFront&) = delete;
    EngineFront& operator=(const EngineFront&) = delete;

    /// The model configuration text the engine was made with.
    std::string config() const { return std::string(m_config.data()); }

    /// Releases the engine; waits for a running call. Closing twice is allowed.
    void close();
    bool closed();

    /// The algorithm of the following requests; Exact at first. Waits for a
    /// running call. @throws FrontError(Closed).
    void setMode(Mode mode);
    Mode mode();

    /// Threads a request uses, the caller's included, 1 ..
    /// FaceRecognition::kMaxThreads; 1 at first (no thread started). Results
    /// do not depend on it. Waits for a running call.
    /// @throws FrontError: InvalidArgument for n out of range (nothing
    ///         changed); Refused when the threads cannot be started (requests
    ///         then use one thread, and threadCount() says 1).
    void setThreadCount(int n);
    int threadCount();

    /// Stops the request running now, from any thread (also from its
    /// progress callback), without waiting for it: the call that made it
    /// throws Cancelled with nothing changed, unless the engine had already
    /// finished its work. A call waiting for its turn is not affected, and a
    /// cancel while nothing runs is forgotten.
    /// @return whether a cluster() or withEngine() call was running.
    bool cancel();

    /// Clusters count faces (features: count x 256 floats, row-major; ids:
    /// count face ids) merged with the caller's earlier clusters, in one
    /// request. The input is checked first by checkRequest of clusterRules.h
    /// (unique ids, finite values, a valid existing list whose clusters hold
    /// none of the new faces), then the engine's estimate says whether the
    /// request fits in memory, before any face is loaded.
    /// @return the clusters in ascending id order, -1 first when present.
    /// @throws FrontError: InvalidArgument for a rule broken (with the rule;
    ///         a message about the existing list starts with "existing: ");
    ///         OutOfMemory when the estimate refuses the request (the message
    ///         gives the bytes needed and obtainable) or memory runs out later.
    ///         Cancelled when cancel() stopped it, also while the faces load;
    ///         what progress threw. On any error no face stays loaded.
    /// loaded, when given, is called once the features are copied into the
    /// engine and before the request runs: the caller may give features back
    /// then (a JNI critical region ends there). It is not called on an error
    /// found before or while loading.
    /// progress, when given, follows the request (see Progress): while the
    /// faces load (which takes seconds for tens of thousands) it is called
    /// with kStageLoading and 0 once before the first face and then about
    /// every 0.2 s, so that it can stop the loading.
    std::vector<Cluster> cluster(const float* features, std::size_t count, const int* ids,
                                 const std::vector<Cluster>& existing,
                                 const std::function<void()>& loaded = {},
                                 const Progress& progress = {});

    /// The id of the known cluster that fits a face's feature (256 finite
    /// floats) best: its similarity score must reach 921; -1 when none does.
    /// Clusters with id -1 are skipped. known must pass checkClusterList.
    /// @throws FrontError(InvalidArgument), a message about the list starting
    ///         with "known: ".
    int recommend(const std::vector<Cluster>& known, const float* feature);

    /// Similarity score 0..1023 of two features of 256 finite floats.
    int compare(const float* a, const float* b);

    /// The representative of count >= 1 features (count x 256 finite floats):
    /// the one most similar on average to the others, copied.
    std::vector<float> clusterFeature(const float* features, std::size_t count);

    /// The feature of the face rectangle of a planar YUV 4:2:0 frame of
    /// width x height pixels; frameBytes must hold at least
    /// w*h + 2*((w+1)/2)*((h+1)/2) bytes. landmarks: null or 26 floats
    /// (13 points x, y). @throws FrontError: InvalidArgument for a size <= 0
    /// or a short frame; Refused when the model library finds no feature.
    std::vector<float> extract(const unsigned char* frame, std::size_t frameBytes, int width,
                               int height, itf_tov_faceroi face, const float* landmarks);

    /// Runs work(engine) on the ready engine under the lock, for a layer that
    /// drives the engine itself (the gallery) and, like every call here,
    /// leaves no face loaded. The engine's requests made by work report to
    /// progress and can be stopped by cancel(); work must not set the
    /// engine's progress callback, call itf_tov_Init or itf_tov_Release.
    /// @return what work returns (a value, not void).
    /// @throws FrontError(Closed); when work throws after progress threw or
    ///         cancel() was called: what progress threw, or else Cancelled;
    ///         otherwise what work throws. When progress threw at the last call of a request
    ///         that then finished, work's effects stay and that exception is
    ///         thrown once work has returned.
    template <typename Work>
    auto withEngine(Work&& work, const Progress& progress = {}) {
        std::optional<std::decay_t<decltype(work(std::declval<FaceRecognition&>()))>> result;
        runWithEngine([&](FaceRecognition& engine) { result.emplace(work(engine)); }, progress);
        return std::move(*result);
    }

private:
    class Hold;
    class Request;

    FaceRecognition& ready();  // the engine, or throws Closed; the lock is held
    bool initialise();         // itf_tov_Init with m_config and the settings; sets m_open
    void emptyFaceStore(const float* anyFeature);
    void runWithEngine(const std::function<void(FaceRecognition&)>& work, const Progress& progress);

    std::mutex m_lock;  // every call but cancel()
    // Taken by cancel() and, inside m_lock, by whatever initialises or
    // releases the engine or starts or ends a request: the engine's cancel
    // must not race with itf_tov_Init or itf_tov_Release.
    std::mutex m_cancelLock;
    std::atomic<std::thread::id> m_holder{};  // the thread holding m_lock
    std::vector<char> m_config;               // the model's configuration text, NUL-terminated
    FaceRecognition m_engine;
    bool m_open = false;                   // written under both locks
    bool m_running = false;                // a request runs; under m_cancelLock
    std::atomic<bool> m_cancelled{false};  // cancel() stopped the running request
    Mode m_mode = Mode::Exact;
    int m_threads = 1;
};

}  // namespace fcfront

#endif  // FC_FRONT_ENGINEFRONT_H

#ifndef FC_FRONT_ENGINEFRONT_H
#define FC_FRONT_ENGINEFRONT_H

// The layer that the Python module and the Java glue share: one engine behind
// a lock, every input checked before the engine sees it, results copied out
// into plain values, and failures reported as exceptions with their reason.
// Each call leaves no face loaded in the engine, so calls are independent:
// nothing but the model survives from one call to the next.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/FaceRecognition.h"

namespace fcfront {

constexpr int kFeatureLength = 256;                        // floats of a feature
constexpr int kLandmarkValues = 26;                        // 13 points, x and y
constexpr const char* kDefaultModelConfig = "standin-v1";  // the stand-in model's text

/// What went wrong, for the language front to pick its exception type.
enum class ErrorKind {
    InvalidArgument,  ///< the caller's input breaks the documented form; nothing ran
    Closed,           ///< the engine was closed
    Refused,          ///< the model library or the engine refused the request
    OutOfMemory,      ///< memory ran out, or the request's working set cannot fit
};

/// Thrown by every EngineFront method; what() names the reason.
class FrontError : public std::runtime_error {
public:
    FrontError(ErrorKind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
    ErrorKind kind() const { return m_kind; }

private:
    ErrorKind m_kind;
};

/// A cluster as the fronts hand it around. id -1 holds the faces in no
/// cluster and has no feature and representative -1; a cluster with id >= 0
/// has a 256-float representative feature.
struct Cluster {
    int id = -1;
    std::vector<int> members;    ///< face ids
    int representativeId = -1;   ///< -1 for id -1
    std::vector<float> feature;  ///< 256 values for id >= 0, empty for id -1
};

/// Checks one cluster handed in by a caller: id >= -1; for id >= 0 a feature
/// of exactly 256 finite values; for id -1 no feature. where names it in the
/// message ("existing[2]").
/// @throws FrontError(InvalidArgument) naming what is wrong.
void checkCluster(const Cluster& cluster, const std::string& where);

/// One engine, initialised with a model configuration text, and a lock that
/// every method takes, so one object may be shared by threads (calls run one
/// at a time). close() releases the engine; later calls throw Closed.
class EngineFront {
public:
    /// @throws FrontError(Refused) when the model library refuses config.
    explicit EngineFront(const std::string& config = kDefaultModelConfig);
    ~EngineFront();
    EngineFront(const EngineFront&) = delete;
    EngineFront& operator=(const EngineFront&) = delete;

    /// Releases the engine; waits for a running call. Closing twice is allowed.
    void close();
    bool closed();

    /// Clusters count faces (features: count x 256 floats, row-major; ids:
    /// count unique face ids) merged with the caller's earlier clusters
    /// (each checked by checkCluster, ids unique), in one request.
    /// @return the clusters in ascending id order, -1 first when present.
    /// @throws FrontError: InvalidArgument for count 0, a non-finite value
    ///         (naming the row and column), a repeated face id, a bad or
    ///         repeated existing cluster, or an existing id that leaves no room
    ///         for the new ids (id > INT_MAX - count); OutOfMemory when the
    ///         engine refuses the request for its size or memory runs out.
    ///         On any error no face stays loaded.
    /// loaded, when given, is called once the features are copied into the
    /// engine and before the request runs: the caller may give features back
    /// then (a JNI critical region ends there). It is not called on an error
    /// found before or while loading.
    std::vector<Cluster> cluster(const float* features, std::size_t count, const int* ids,
                                 const std::vector<Cluster>& existing,
                                 const std::function<void()>& loaded = {});

    /// The id of the known cluster that fits a face's feature (256 finite
    /// floats) best: its similarity score must reach 921; -1 when none does.
    /// Clusters with id -1 are skipped. @throws FrontError(InvalidArgument).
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
    /// leaves no face loaded. @throws FrontError(Closed); what work throws.
    template <typename Work>
    auto withEngine(Work&& work) -> decltype(work(std::declval<FaceRecognition&>())) {
        std::lock_guard<std::mutex> hold(m_lock);
        return work(ready());
    }

private:
    FaceRecognition& ready();  // the engine, or throws Closed; the lock is held
    bool initialise();         // itf_tov_Init with m_config; sets m_open
    void emptyFaceStore(const float* anyFeature);

    std::mutex m_lock;
    std::vector<char> m_config;  // the model's configuration text, NUL-terminated
    FaceRecognition m_engine;
    bool m_open = false;
};

}  // namespace fcfront

#endif  // FC_FRONT_ENGINEFRONT_H

#ifndef FC_ENGINE_FACERECOGNITION_H
#define FC_ENGINE_FACERECOGNITION_H

// The engine's boundary: the exported class FaceRecognition and its records.
// Every method reports by its return value only (null, -1 or 0 on error) and
// lets no exception out. Every method of one object may be called from any
// thread; calls on one object take turns (see FaceRecognition). Two objects
// share nothing.

#include <atomic>
#include <cstdint>

#include "fc_export.h"

class NXFM;
class FaceClusteringSystem;

/// Face rectangle in pixels, passed by value.
struct itf_tov_faceroi {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

/// 13 landmark points of two 32-bit values each (104 bytes). Copied byte for
/// byte and handed to the model library; the engine never reads the values.
struct itf_tov_landmark {
    struct {
        float x;
        float y;
    } points[13];
};
static_assert(sizeof(itf_tov_landmark) == 104, "landmarks are 13 points of 8 bytes");

/// One cluster of a cluster list.
struct itf_tov_clusteritem {
    std::int32_t id;                ///< cluster id; -1 = the faces in no cluster
    std::int32_t memberCount;       ///< entries in members
    std::int32_t* members;          ///< member face ids
    std::int32_t featureLength;     ///< floats in feature: 256 (or the length a caller's
                                    ///< cluster was handed in with), or 0
    float* feature;                 ///< representative feature, or null
    std::int32_t representativeId;  ///< face id of the representative; -1 for id < 0
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(itf_tov_clusteritem) == 24, "the cluster item is 24 bytes on 32-bit targets");
#endif

/// A cluster list: count items. Lists filled by itf_tov_getClusterInfo own
/// malloc'd arrays that itf_tov_releaseClusterInfo frees; lists handed in are
/// only read.
struct itf_tov_clusterinfo {
    std::int32_t count;
    itf_tov_clusteritem* items;
};

/// Stages of a clustering request, as a progress callback receives them. The
/// two passes each run LeaderGrouping .. Pruning.
enum itf_tov_stage : std::int32_t {
    itf_tov_stageKernel = 0,          ///< pairwise matching of the loaded faces
    itf_tov_stageLeaderGrouping = 1,  ///< partner test and leader groups
    itf_tov_stageSpectral = 2,        ///< eigendecomposition and k-means
    itf_tov_stageSplitMerge = 3,      ///< split and merge rounds
    itf_tov_stagePruning = 4,         ///< pruning of weakly attached faces
    itf_tov_stageExistingMerge = 5,   ///< merge with the caller's clusters
};

/// Progress of a clustering request: stage is an itf_tov_stage value,
/// fraction the share of the whole request done, from 0 up, never
/// decreasing, the last call of a request with faces 1. user is the pointer
/// given with the callback. It runs on the thread of itf_tov_runClustering,
/// inside the request: it must return quickly and must not call back into
/// the same engine object (itf_tov_cancelClustering excepted). While the
/// kernel, the eigendecomposition and the split/merge rounds run it is called
/// each time the fraction moved by 1/200, and at least every 0.2 s or so (the
/// fraction may then repeat): a caller can poll for an interrupt there.
typedef void (*itf_tov_progress)(int stage, float fraction, void* user);

/// The face-clustering engine. Construct it (all pointers null), call
/// itf_tov_Init, use the other methods, and call itf_tov_Release before the
/// object is destroyed: the destructor frees nothing. The application may
/// allocate the object itself, so its layout is fixed.
///
/// States: Empty (after construction or itf_tov_Release), Model refused
/// (itf_tov_Init returned 0) and Ready (itf_tov_Init returned 256). Outside
/// Ready, every method but itf_tov_Init, itf_tov_Release, itf_tov_getDim and
/// itf_tov_releaseClusterInfo returns its error value (null, -1 or 0) and
/// changes nothing; no call then reaches a model that is not initialised.
///
/// Order of checks, the same in every method: the state first, then the
/// arguments. A call outside Ready gives its error value whatever its
/// arguments; in Ready, an invalid argument gives it before anything is
/// changed or any model call is made.
///
/// Threads: every method may be called from any thread. Each object has one
/// lock, and every method takes it for its whole run, except itf_tov_getDim
/// and itf_tov_releaseClusterInfo, which touch nothing of the object and so
/// answer at once, also while a request runs. Calls on one object therefore
/// take turns: a load made during a request waits until the request has
/// ended. The lock and the state are kept in the object's reserved 32-bit
/// word, so the layout is unchanged; the object must not be copied or moved.
/// Two objects share nothing and never wait for each other. The model
/// library's own thread safety matters only across objects.
class FC_EXPORT FaceRecognition {
public:
    FaceRecognition();

    /// Starts over: releases and deletes any current model first (also when
    /// the new one is then refused), then creates a zero-filled model object
    /// and initialises it with config (passed unchanged to the model library;
    /// it may be null, for the library to refuse). When the library accepts,
    /// a fresh clustering system and feature buffer replace the old ones: all
    /// loaded faces and clusters are gone and earlier feature pointers are
    /// invalid. When it refuses, or memory runs out, the engine is not ready
    /// until a later itf_tov_Init succeeds.
    /// @return 256 on success; 0 when the model library refuses or memory runs out.
    int itf_tov_Init(char* config);

    /// Releases and deletes the model and frees the clustering system and the
    /// feature buffer, in any state; the engine is Empty afterwards. Pointers
    /// to the feature buffer handed out earlier are then invalid.
    /// @return 1 when the model library's release reported success; 0 when it
    ///         reported failure or there was no model.
    int itf_tov_Release();

    /// @return 256, the feature length, in any state.
    int itf_tov_getDim();

    /// Extracts the 256-float feature of a face of a planar YUV 4:2:0 frame of
    /// width x height pixels (at least w*h + 2*((w+1)/2)*((h+1)/2) bytes; not
    /// checked). face is the rectangle (x, y, width, height); it reaches the
    /// model library as (x, y, x + width, y + height), saturated to the int
    /// range, and is not checked against the frame. landmarks (13 points) are
    /// copied byte for byte for the model library and never read. frameParam
    /// must be > 0 and is otherwise unused.
    /// @return the engine's feature buffer holding the new feature (lent until
    ///         the next extraction, itf_tov_Init or itf_tov_Release; never freed
    ///         by the caller), or null for a null frame or landmarks pointer, a
    ///         frameParam, width or height <= 0, an engine that is not ready,
    ///         planes that cannot be allocated, or a face the model library
    ///         refuses. On null the buffer keeps the previous feature.
    float* itf_tov_extractFeature(unsigned char* frame, int frameParam, int width, int height,
                                  itf_tov_faceroi face, itf_tov_landmark* landmarks);

    /// As above, without landmarks; returns the same buffer.
    float* itf_tov_extractFeature(unsigned char* frame, int frameParam, int width, int height,
                                  itf_tov_faceroi face);

    /// Similarity of two 256-float features on the score scale: for the model
    /// library's matching score m, 511.5 + 511.5 m in single precision,
    /// truncated toward zero and clamped to 0..1023 (m = 1 gives 1023, 0 gives
    /// 511, -1 gives 0; a NaN the model returns gives 0).
    /// @return the score, or -1 without a matching call for a null feature, a
    ///         feature holding a NaN or an infinity, or an engine that is not
    ///         ready.
    int itf_tov_compareFeature(float* a, float* b);

    /// Scores one 256-float feature against count others stored one after
    /// another in others (count x 256 floats): scores[i] is exactly what
    /// itf_tov_compareFeature(probe, others + 256 i) returns, -1 for a feature
    /// holding a NaN or an infinity. One call costs one engine entry and one
    /// check of the probe instead of count of each. Nothing is kept; the
    /// caller owns all three arrays.
    /// @return count with scores filled; 0 for count 0 (scores untouched);
    ///         -1 with scores untouched for a null probe, a count < 0, null
    ///         others or scores while count > 0, a probe holding a NaN or an
    ///         infinity, or an engine that is not ready.
    int itf_tov_compareFeatures(float* probe, float* others, int count, int* scores);

    /// Adds a face (256 floats, copied) with its id to the face store, which
    /// keeps its rows in ascending lexicographic order of the features. Ids
    /// are not interpreted; an id loaded twice gives two faces. Faces stay
    /// loaded until the next itf_tov_runClustering that is not refused (it
    /// always empties the store), an itf_tov_getClusterFeature that is not
    /// refused, or itf_tov_Init.
    /// @return 1; -1 with nothing loaded for a null feature, a feature holding
    ///         a NaN or an infinity, an engine that is not ready, or memory
    ///         running out.
    int itf_tov_loadFaceFeature(float* feature, int faceId);

    /// Clusters the faces loaded since the last request and merges them with
    /// the caller's clusters: existing may be null, and is only read (count
    /// items, each with memberCount member ids and featureLength feature
    /// values; the engine keeps no pointer into it). Unclustered faces join
    /// every existing cluster they match at a similarity of 0.9; alike
    /// clusters (0.87) are fused. With existing clusters the groups are
    /// numbered 0, 1, ... in ascending order of their lowest id, new clusters
    /// after the existing ones; without, the new clusters keep the labels of
    /// the clustering pass. -1 holds the faces in no cluster, the caller's
    /// first. The store is emptied afterwards; the result is read with
    /// itf_tov_getClusterInfo. A request without loaded faces keeps the last
    /// result and merges nothing, but its list is checked all the same: an
    /// invalid list gives -1 as below.
    /// @return 1; -1 with nothing changed (loaded faces stay loaded, the last
    ///         result is kept) for an engine that is not ready, or a list with
    ///         count < 0, null items with count > 0, or an item with
    ///         memberCount or featureLength < 0, null members with
    ///         memberCount > 0, a null feature with featureLength > 0, or an
    ///         id below -1, or two items of the same id (two items of id -1
    ///         included); or an item with an id >= 0 whose feature has fewer
    ///         than 256 values or holds a NaN or an infinity, or whose id
    ///         leaves no room for the new ids (id > INT_MAX - number of loaded
    ///         faces). The feature of an item with id -1 is not read. Also -1
    ///         with nothing changed when memory runs out, and, decided in
    ///         milliseconds before anything is allocated, when the request's
    ///         working set exceeds what the process can obtain. The working
    ///         set of N loaded faces is about 20 N^2 bytes in the exact
    ///         mode: the kernel held as its upper triangle 2 N^2, its rows
    ///         holding the candidate kernel 4 N^2, the eigendecomposition's
    ///         packed double matrix 4 N^2 and rotations 8 N^2, the embedding
    ///         about N^2, and a sixteenth more; about 29 N^2 in the fast mode
    ///         (a bound: a normalised copy 4 N^2 and a dense solver's 16 N^2
    ///         instead of the Jacobi's); plus per-face and per-list terms (the
    ///         whole formula: system/requestMemory.h).
    ///         What the process can obtain is the least of RLIMIT_AS less
    ///         VmSize, RLIMIT_DATA less VmData, MemAvailable, and on 32-bit
    ///         targets the room left in the address space.
    int itf_tov_runClustering(itf_tov_clusterinfo* existing);

    /// Fills list with the last result, one item per cluster in ascending id
    /// order: count, and items, a malloc'd array whose members arrays
    /// (allocated even for no member) and feature arrays (256 floats) are
    /// malloc'd too. The item -1 (faces in no cluster) has featureLength 0, a
    /// null feature and representativeId -1. Right after itf_tov_Init the
    /// result is that item alone, with no member. Arrays the list held before
    /// are not freed: release the list before filling it again.
    /// @return the number of clusters written; with none, count becomes 0 and
    ///         items is left as it was. -1 with the list untouched for a null
    ///         list or an engine that is not ready; -1 when memory runs out,
    ///         with everything allocated freed again and the list set to
    ///         count 0, items null.
    int itf_tov_getClusterInfo(itf_tov_clusterinfo* list);

    /// Frees the arrays of a list filled by itf_tov_getClusterInfo and sets
    /// items to null and count to 0. Needs no model, so it works in every
    /// state, also after itf_tov_Release. Null or count <= 0: nothing happens
    /// (items is not touched). count > 0 with null items: nothing to free,
    /// count becomes 0.
    void itf_tov_releaseClusterInfo(itf_tov_clusterinfo* list);

    /// The id of the known cluster (count items, only read) that fits the
    /// face best. Each item with an id >= 0 scores 511.5 + 511.5 m for the
    /// matching score m of its feature and the face, truncated; 1024 and up
    /// count as 1023, and below 921 as -1, which never wins. The highest
    /// score wins, among equal scores the first item. Items with a negative id
    /// are skipped without a matching call. 256 values are read from each
    /// feature; the int argument is not read. Changes nothing in the engine.
    /// @return the id, or -1 when no cluster reaches 921. -1 for a null list,
    ///         null items, count <= 0, a null feature or one holding a NaN or
    ///         an infinity, an engine that is not ready, or memory running
    ///         out; and -1 for the whole call, before any matching, when an
    ///         item with an id >= 0 has a null feature, a featureLength below
    ///         256 or a feature holding a NaN or an infinity.
    int itf_tov_recommendCluster(itf_tov_clusterinfo* known, float* feature, int unused);

    /// The representative of count features (256 floats each, back to back):
    /// the one most similar on average to the others, ties and a set with no
    /// similarity at all going to the lexicographically smallest; for count 1
    /// a copy of it. count (count - 1) / 2 matching calls. Uses the face store
    /// as scratch space: the loaded faces are discarded, and for count >= 2
    /// the store then holds the given features with the face ids
    /// 0 .. count - 1, which a following itf_tov_runClustering clusters.
    /// @return a new malloc'd array of 256 floats that the caller frees; null
    ///         with nothing changed (loaded faces kept) for null features,
    ///         count <= 0, count x 256 floats beyond the address space, a
    ///         working set the process cannot obtain (decided before any
    ///         feature is read: about 4 count^2 + 1.1 kB x (count + loaded
    ///         faces) bytes, system/requestMemory.h; obtainable as for
    ///         itf_tov_runClustering), a feature holding a NaN or an infinity,
    ///         an engine that is not ready, or memory running out.
    float* itf_tov_getClusterFeature(float* features, int count);

    FaceRecognition(const FaceRecognition&) = delete;
    FaceRecognition& operator=(const FaceRecognition&) = delete;
    // ---- request settings ----------------------------------------------
    // They belong to the engine's clustering state: a successful itf_tov_Init
    // resets them to the defaults (exact algorithm, one thread, no
    // progress callback). A request's working set depends on the mode (see
    // itf_tov_runClustering; measured peaks on galleries of 2,500 to 10,000
    // faces: about 11.5 N^2 bytes exact, 8-12 N^2 fast).

    /// The exact algorithm, bit for bit, whatever the thread count.
    static constexpr int kModeExact = 0;
    /// The spectral step takes only the leading eigenvectors it uses, from a
    /// standard solver, instead of the exact Jacobi rotations. Much
    /// faster on large galleries and deterministic (the same input gives the
    /// same clusters for any thread count), but the clusters differ from the
    /// exact mode's: different, equally good.
    static constexpr int kModeFast = 1;
    /// Most threads a request may use.
    static constexpr int kMaxThreads = 64;

    /// Chooses the algorithm of the following requests.
    /// @return 1; -1 with nothing changed for a mode other than kModeExact
    ///         or kModeFast, or an engine that is not ready.
    int itf_tov_setClusteringMode(int mode);

    /// Number of threads a request uses, the caller's included: the kernel's
    /// matching calls and the numeric work are shared among them (results do
    /// not depend on it). 1, the default, starts no thread. With more than
    /// one, the model library's matching call runs on several threads at
    /// once on the same model object, so the library must allow that.
    /// @return 1; -1 for n < 1 or n > kMaxThreads or an engine that is not
    ///         ready (nothing changed), or when the threads cannot be started
    ///         (one thread is then used).
    int itf_tov_setThreadCount(int n);

    /// Installs the progress callback of the following requests (null: none)
    /// with the pointer it receives; see itf_tov_progress.
    /// @return 1; -1 for an engine that is not ready.
    int itf_tov_setProgressCallback(itf_tov_progress callback, void* user);

    /// Asks the running itf_tov_runClustering of this object to stop; it then
    /// returns -1 with everything as before the request (loaded faces kept,
    /// the last result kept). Safe from any thread while a request runs, and
    /// from the progress callback; it does not wait for the request to end.
    /// A cancel made while no request runs is forgotten when the next request
    /// starts. Must not race with itf_tov_Init or itf_tov_Release.
    /// @return 1; -1 for an engine that is not ready.
    int itf_tov_cancelClustering();

    /// Whether itf_tov_runClustering(existing) over faceCount loaded faces
    /// would pass its up-front memory check now, in the current mode: the same
    /// computation as the request's own (the working set of
    /// itf_tov_runClustering against what the process can obtain). faceCount
    /// counts every face the request would cluster, the ones loaded already
    /// included; the figures are those of the moment of the call, so faces
    /// still to be loaded take about 1.1 kB each from what is left. Changes
    /// nothing and allocates nothing beyond a check of the list.
    /// neededBytes, when not null, receives the working set in bytes (an
    /// infinity when it does not fit in size_t); availableBytes, when not
    /// null, what the process can obtain (SIZE_MAX when no bound can be read).
    /// On 32-bit targets a request may also be refused for want of room in
    /// the address space although neededBytes is below availableBytes.
    /// @return 1 when the request would be accepted, 0 when it would be
    ///         refused for memory; -1 with nothing written for faceCount < 0,
    ///         a list that itf_tov_runClustering would refuse (checked as for
    ///         faceCount loaded faces), or an engine that is not ready.
    int itf_tov_estimateClustering(int faceCount, itf_tov_clusterinfo* existing,
                                   double* neededBytes, double* availableBytes);

private:
    NXFM* m_model;                         ///< owned; null when Empty
    std::atomic<std::uint32_t> m_control;  ///< the reserved word: lock and state
    FaceClusteringSystem* m_system;        ///< owned; null until a successful init
    float* m_feature;                      ///< owned 256-float buffer
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && alignof(std::atomic<std::uint32_t>) == 4,
              "the control word keeps the layout of a 32-bit word");

#endif  // FC_ENGINE_FACERECOGNITION_H

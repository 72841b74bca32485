#ifndef FC_SYSTEM_FACECLUSTERINGSYSTEM_H
#define FC_SYSTEM_FACECLUSTERINGSYSTEM_H

#include <map>
#include <memory>
#include <vector>

#include "fc_export.h"
#include "numeric/Vec.h"
#include "system/Cluster.h"
#include "system/Face.h"
#include "system/clusterinfo.h"
#include "system/requestControl.h"

class NXFM;
class FaceClusteringSystemAccess;
class ThreadPool;

/// The state behind all clustering of one engine object: the face store (face
/// list plus feature matrix 0, rows in ascending lexicographic order of the
/// features), the similarity kernel of the loaded faces, the clusters of the
/// last pass (as store rows, read by the merge), the cluster table (as face
/// ids, written by the merge only), the last cluster report and the model
/// handle used for every matching call.
///
/// Inner operations report nothing; their preconditions (shapes, label ranges,
/// non-null pointers) are the caller's. One object must not be used by two
/// threads at once (except for setting the cancel flag of requestControl()
/// while a request runs); two objects share nothing.
class FC_EXPORT FaceClusteringSystem {
public:
    /// Every member empty, model handle null.
    FaceClusteringSystem();
    /// Frees what the system owns; never the model handle.
    ~FaceClusteringSystem();
    FaceClusteringSystem(const FaceClusteringSystem&) = delete;
    FaceClusteringSystem& operator=(const FaceClusteringSystem&) = delete;

    // ---- face store -------------------------------------------------------

    /// Stores the model handle (not owned), empties everything, puts the entry
    /// -1 (id -1, no members) into the cluster table and makes feature matrix 0
    /// exist with no rows. Returns 1.
    int init(void* model);

    /// Appends a copy of feature[0..255] with the given id and moves it down to
    /// keep the rows in ascending lexicographic order (NaN positions decide
    /// nothing; equal features keep load order). feature must point at 256 floats.
    void loadFeatureVector(float* feature, int id);

    /// Store reset: empties the face list, the kernel and the pass's clusters
    /// (rows of the store) and makes feature matrix 0 an empty matrix again.
    /// Cluster table and report are kept.
    void resetStore();

    // ---- similarity kernel ------------------------------------------------

    /// Replaces the kernel by the N x N similarities of the rows of features[0]
    /// (first 256 values of each row): (m + 1) * 0.5 for the matching score m of
    /// each pair i < j, mirrored, 1.0 on the diagonal. N(N-1)/2 matching calls.
    /// The second argument is not read.
    void updateKernelwithFeatureMatching(std::vector<Mat<float>>& features, Mat<int>& constraints);

    // ---- one clustering pass ---------------------------------------------

    /// Initial labels from the kernel: faces without a partner at >= threshold
    /// get -1; the others are grouped by leaders at 0.7 and spectral clustering.
    /// labels is overwritten with N entries, -1 or 0 .. k-1 (k = number of
    /// leader groups; not renumbered, an index may end without members).
    /// Only reads the kernel.
    void clustering(Vec<int>& labels, float threshold);

    /// Merging passes on the kernel until none joins, then renumbering from 0;
    /// with dissolveSingles, one-face clusters go to -1.
    /// labels: one entry per kernel row; on return the clusters carry 0 .. m-1
    /// in ascending order of their merged labels; -1 entries are kept.
    void MergeClusters(Vec<int>& labels, bool dissolveSingles);

    /// Splits incoherent clusters by seeded 2-means over their sub-kernel.
    /// labels: one entry per kernel row, changed in place. Clusters are taken
    /// in ascending label order; the faces that go with the seed get a new
    /// label (largest + 1), the rest is examined again. A pair stays together
    /// only at >= 0.9, a larger cluster only if every two members are >= 0.77.
    /// A 2-means result in which no face goes with the seed changes nothing;
    /// the cluster is then left as it is and the call goes on with the next
    /// one (examining it again would repeat the same result without end).
    void ClusterSplit(Vec<int>& labels);

    /// Five split/merge rounds (when splitFirst), pruning of weakly attached
    /// faces (mean < threshold, best < threshold + 0.05, ...), and the pass's
    /// clusters rebuilt from the labels as face-store rows.
    /// On return the surviving clusters carry 0 .. m-1 (at least two faces
    /// each), the others -1; the pass's clusters (a `RowsByLabel`, replaced as
    /// a whole) have one entry per label value present, -1 included. The
    /// cluster table is not touched: only the merge writes it. constraints is
    /// not read.
    void refineClustering(Vec<int>& labels, Mat<int> constraints, float threshold, bool splitFirst);

    // ---- cluster features and recommendation -----------------------------

    /// Cluster form, where rows become ids: appends the ids of the member rows
    /// to cluster.members and sets its feature and representative id from the
    /// member with the highest mean kernel similarity to the others.
    void getClusterFeature(Cluster& cluster, Vec<int> rows);

    /// Feature-set form with ids: resets the store, loads count features
    /// (256 floats each, back to back) with the given ids, builds their kernel
    /// and returns the representative feature; writes its id to
    /// *representativeId for count >= 2. Empty result for null or count <= 0.
    Vec<float> getClusterFeature(float* features, int count, Vec<int> ids, int* representativeId);

    /// Feature-set form without ids (ids 0 .. count-1). Null or count <= 0
    /// returns an empty vector without touching the store.
    Vec<float> getClusterFeature(float* features, int count);

    /// Score of a face against a cluster feature on the 0..1023 scale:
    /// 1023 for >= 1024, the value for 921..1023, otherwise -1. The int is not read.
    int recommendCluster(float* clusterFeature, float* faceFeature, int unused);

    // ---- whole request ---------------------------------------------------

    /// Merges this request's clusters (the rows the last refinement left) with
    /// the caller's existing clusters into the final cluster table, members as
    /// face ids. Without pass clusters nothing changes. The table is replaced
    /// only when the merge completes.
    /// @throws std::bad_alloc when memory runs out, also when the buffer of a
    ///   fused group cannot be allocated: that failure is first logged
    ///   ("malloc fail!!!(in mergeCluster)", priority 4, tag "FC_Native").
    ///   The cluster table is then as it was; the face store and the kernel
    ///   may have been used as scratch space (see saveState).
    void mergeInitialCluster(std::vector<clusterinfo> existing);

    /// One clustering request over the loaded faces: kernel, two passes with
    /// the first pass's co-members raised to 1.0 in between, the merge with the
    /// existing clusters, and the store reset on every path. Failures (std::bad_alloc) propagate; a
    /// caller that must leave everything as it was saves the state first.
    void clusteringFace(std::vector<clusterinfo> existing);

    /// The cluster report: one record per table entry in ascending key order;
    /// records with a negative id carry no feature and representative id 0.
    /// Also kept as the system's report list.
    std::vector<clusterinfo> getClusterInfo();

    // ---- inspection (the engine) -------------------------------------------

    /// The model handle given at init. The engine keeps the state that says
    /// whether it may be used; the system only makes its matching calls on it.
    NXFM* model() const { return m_model; }

    /// The loaded faces, in store order.
    const std::vector<Face>& faces() const { return m_faces; }

    /// What a request or a cluster-feature call may change: the face store,
    /// the kernel and the cluster table.
    struct State {
        std::vector<Face> faces;
        std::vector<Mat<float>> featureMatrices;
        Mat<float> kernel;
        std::map<int, Cluster> clusterTable;
    };
    /// A copy of that state. May throw std::bad_alloc; changes nothing.
    State saveState() const;
    /// Puts a saved state back by exchanging storage with it, so it allocates
    /// nothing and cannot fail; saved receives the state it replaces.
    void restoreState(State& saved) noexcept;

    // ---- request settings ------------------------------------------------

    /// The settings the next requests run with (solver, pool, progress
    /// callback, stage times) and the cancel flag, which any thread may set
    /// while a request runs. init() keeps them.
    RequestControl& requestControl() { return m_control; }

    /// Lanes for the kernel's matching calls and the numeric work: n <= 1
    /// means none beside the caller's thread. Replaces the system's own pool.
    /// @throws std::system_error when a thread cannot be started (the count
    ///         is then 1).
    void setThreadCount(int n);
    /// Lanes the requests use, >= 1.
    int threadCount() const;

private:
    // Tests reach the members through it; it lives with the tests.
    friend class FaceClusteringSystemAccess;

    Mat<float> m_blank;                         ///< stays empty; the store resets to it
    std::vector<Face> m_faces;                  ///< one per loaded face, store order
    std::map<int, Cluster> m_clusterTable;      ///< the clustering result, by key
    std::vector<clusterinfo> m_report;          ///< the last report
    std::vector<Mat<float>> m_featureMatrices;  ///< exactly one matrix after init
    Mat<float> m_kernel;                        ///< N x N, or empty
    NXFM* m_model = nullptr;                    ///< not owned
    RowsByLabel m_passClusters;                 ///< the last refinement's clusters, or empty
    RequestControl m_control;
    std::unique_ptr<ThreadPool> m_pool;   ///< null for one thread
    RequestTracker* m_tracker = nullptr;  ///< the running request's, or null

    void enterStage(RequestStage stage);
    int m_pass = 0;  ///< pass of the running request, 0 or 1
};

#endif  // FC_SYSTEM_FACECLUSTERINGSYSTEM_H

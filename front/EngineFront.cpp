#include "front/EngineFront.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fcfront {
namespace {

// Being noreturn, it can end a function that must return a value, as in modeNamed(), without a
// dummy return after it.
[[noreturn]] void fail(ErrorKind kind, const std::string& what) { throw FrontError(kind, what); }

[[noreturn]] void refuse(const Violation& v, const std::string& prefix = "") {
    throw FrontError(ErrorKind::InvalidArgument, prefix + v.message, v.rule);
}

// Rules about the new faces themselves; the others concern the clusters
// handed back, whose messages name the list.
bool aboutNewFaces(Rule rule) {
    return rule == Rule::NoFaces || rule == Rule::TooManyFaces || rule == Rule::FaceNotFinite ||
           rule == Rule::RepeatedFaceId;
}

// count >= 1 features, as many as the engine's int counts, all finite.
void checkRows(const float* features, std::size_t count, const std::string& what) {
    if (count == 0) fail(ErrorKind::InvalidArgument, "no " + what);
    if (count > static_cast<std::size_t>(INT_MAX)) {
        fail(ErrorKind::InvalidArgument, "more " + what + " than an int counts");
    }
    if (features == nullptr) fail(ErrorKind::InvalidArgument, "features is missing");
    if (const std::optional<Violation> v = checkFeatures(features, count, "features")) refuse(*v);
}

void checkFeature(const float* feature, const std::string& name) {
    if (feature == nullptr) fail(ErrorKind::InvalidArgument, name + " is missing");
    if (const std::optional<Violation> v = checkFeatures(feature, 1, name)) refuse(*v);
}

void checkClusterList(const std::vector<Cluster>& clusters, const std::string& name) {
    if (const std::optional<Violation> v = checkClusterList(viewsOf(clusters))) {
        refuse(*v, name + ": ");
    }
}

std::string megabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

// The engine's own up-front answer for a request over count faces, asked
// before any face is loaded: loading tens of thousands takes seconds, and
// the request would only be refused afterwards.
void checkFits(FaceRecognition& engine, std::size_t count, itf_tov_clusterinfo* existing) {
    double needed = 0, obtainable = 0;
    const int fits =
        engine.itf_tov_estimateClustering(static_cast<int>(count), existing, &needed, &obtainable);
    if (fits == 1) return;
    // The list passed stricter rules than the engine's, so only memory
    // running out while the engine checks it is left.
    if (fits < 0) fail(ErrorKind::OutOfMemory, "memory ran out estimating the request");
    const std::string need = std::isinf(needed) ? "more memory than the address space holds"
                                                : "about " + megabytes(needed);
    fail(ErrorKind::OutOfMemory, "a request over " + std::to_string(count) + " faces needs " +
                                     need + ", and the process can obtain " +
                                     megabytes(obtainable) +
                                     ": refused before any face was loaded");
}

// An engine cluster list pointing into clusters, which the engine only reads.
struct ClusterList {
    // Only pointers are taken, no members or features are copied, so the clusters must outlive
    // this object and stay unmodified while the engine uses the list.
    explicit ClusterList(const std::vector<Cluster>& clusters) {
        for (const Cluster& c : clusters) {
            itf_tov_clusteritem item{};
            item.id = c.id;
            item.memberCount = static_cast<std::int32_t>(c.members.size());
            item.members = const_cast<int*>(c.members.data());
            item.featureLength = static_cast<std::int32_t>(c.feature.size());
            item.feature = c.feature.empty() ? nullptr : const_cast<float*>(c.feature.data());
            item.representativeId = c.representativeId;
            items.push_back(item);
        }
        // Set only once the loop is done, because push_back can move the items to a new buffer and
        // leave an earlier pointer dangling.
        list.count = static_cast<std::int32_t>(items.size());
        list.items = items.empty() ? nullptr : items.data();
    }
    std::vector<itf_tov_clusteritem> items;
    itf_tov_clusterinfo list{0, nullptr};
};

// Makes a deep copy, so the engine's list can be released as soon as this returns.
std::vector<Cluster> copyClusters(const itf_tov_clusterinfo& list) {
    std::vector<Cluster> out;
    for (std::int32_t i = 0; i < list.count; ++i) {
        const itf_tov_clusteritem& item = list.items[i];
        Cluster c;
        c.id = item.id;
        c.members.assign(item.members, item.members + item.memberCount);
        c.representativeId = item.representativeId;
        // A null feature leaves the vector empty, the mirror image of ClusterList, which turns an
        // empty vector into null.
        if (item.feature != nullptr)
            c.feature.assign(item.feature, item.feature + item.featureLength);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

const char* modeName(Mode mode) { return mode == Mode::Fast ? "fast" : "exact"; }

// The comparison is exact, case included: "Fast" throws. modeName() gives the text that this
// function accepts.
Mode modeNamed(const std::string& name) {
    if (name == "exact") return Mode::Exact;
    if (name == "fast") return Mode::Fast;
    fail(ErrorKind::InvalidArgument,
         "the clustering mode must be \"exact\" or \"fast\", not \"" + name + "\"");
}

const char* stageName(int stage) {
    switch (stage) {
        case kStageLoading:
            return "loading";
        case itf_tov_stageKernel:
            return "kernel";
        case itf_tov_stageLeaderGrouping:
            return "leader_grouping";
        case itf_tov_stageSpectral:
            return "spectral";
        case itf_tov_stageSplitMerge:
            return "split_merge";
        case itf_tov_stagePruning:
            return "pruning";
        case itf_tov_stageExistingMerge:
            return "existing_merge";
        default:
            return "unknown";
    }
}

// The lock of one call. A thread that holds it already is inside a call of
// this object (its progress callback) and would wait for itself.
class EngineFront::Hold {
public:
    explicit Hold(EngineFront& front) : m_front(front) {
        // Reading the holder before taking the lock is enough: only this thread ever stores its
        // own id, so a match proves that it holds the lock already. Whatever other threads store
        // meanwhile cannot produce a false match.
        if (front.m_holder.load() == std::this_thread::get_id()) {
            fail(ErrorKind::Refused,
                 "an engine call made from inside a running call of the same engine (its "
                 "progress callback) would wait for itself");
        }
        front.m_lock.lock();
        front.m_holder.store(std::this_thread::get_id());
    }
    ~Hold() {
        // Cleared before unlocking. The other way round, a thread that took the lock in between
        // could have its id wiped, and a nested call on it would then block forever instead of
        // being refused.
        m_front.m_holder.store(std::thread::id());
        m_front.m_lock.unlock();
    }
    // A copy would unlock the mutex a second time.
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    EngineFront& m_front;
};

// A call during which cancel() reaches the engine, with the engine's
// progress callback pointing here. Nothing in it allocates.
class EngineFront::Request {
public:
    // Keeps a reference to progress, which must therefore outlive the request. It is created after
    // Hold and so destroyed before it, which means the destructor still runs under m_lock.
    Request(EngineFront& front, const Progress& progress) : m_front(front), m_progress(progress) {
        {
            // Clearing the flag and setting m_running under one lock gives cancel() a clear
            // boundary: earlier it finds nothing running and leaves no trace, later its flag is
            // kept for this request.
            std::lock_guard<std::mutex> hold(front.m_cancelLock);
            front.m_cancelled.store(false);
            front.m_running = true;
        }
        front.m_engine.itf_tov_setProgressCallback(&Request::report, this);
    }
    ~Request() {
        // The engine can be closed by now, when emptyFaceStore() had to start it afresh and that
        // failed. m_open is written only with m_lock held too, so it can be read here without
        // m_cancelLock.
        if (m_front.m_open) m_front.m_engine.itf_tov_setProgressCallback(nullptr, nullptr);
        std::lock_guard<std::mutex> hold(m_front.m_cancelLock);
        m_front.m_running = false;
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool stopped() const { return m_failure != nullptr || m_front.m_cancelled.load(); }
    /// What stopped the request: the progress callback's exception, or Cancelled.
    [[noreturn]] void rethrow() const {
        if (m_failure) std::rethrow_exception(m_failure);
        fail(ErrorKind::Cancelled, "the request was cancelled; nothing changed");
    }
    void rethrowFailure() const {
        if (m_failure) std::rethrow_exception(m_failure);
    }
    /// A progress report of the loading, before the engine's request.
    void reportLoading() { report(kStageLoading, 0.0f, this); }

private:
    // The engine's callback: nothing may leave it. The engine sees the stop
    // at its next check; a cancel() made before the request started in the
    // engine (which forgets earlier ones) is passed on here too.
    static void report(int stage, float fraction, void* self) {
        Request& r = *static_cast<Request*>(self);
        // Once progress has thrown it is not called again, so the first exception is the one that
        // is kept.
        if (r.m_failure == nullptr && r.m_progress) {
            try {
                r.m_progress(stage, fraction);
            } catch (...) {
                // The exception is parked here because it must not travel through the engine's
                // frames; it is thrown again after the engine has returned.
                r.m_failure = std::current_exception();
            }
        }
        // m_cancelLock is not needed for this call: the request holds m_lock, so no other thread
        // can initialise or release the engine meanwhile.
        if (r.stopped()) r.m_front.m_engine.itf_tov_cancelClustering();
    }

    EngineFront& m_front;
    const Progress& m_progress;
    std::exception_ptr m_failure;
};

void checkCluster(const Cluster& cluster) {
    if (const std::optional<Violation> v = fcfront::checkCluster(viewOf(cluster))) refuse(*v);
}

EngineFront::EngineFront(const std::string& config) : m_config(config.begin(), config.end()) {
    const std::size_t nul = config.find('\0');
    if (nul != std::string::npos) {
        fail(ErrorKind::InvalidArgument,
             "the model configuration text holds a NUL character at position " +
                 std::to_string(nul) + ": the model library would read only the text before it");
    }
    m_config.push_back('\0');
    if (!initialise()) {
        fail(ErrorKind::Refused, "the model library refused the configuration \"" + config + "\"");
    }
}

// Called by the constructor, and by emptyFaceStore() with m_lock held. It reports failure by its
// return value and m_open, and takes m_cancelLock itself, so a caller must not hold that already.
bool EngineFront::initialise() {
    std::lock_guard<std::mutex> hold(m_cancelLock);
    // A successful start returns the feature length. Any other value counts as a refusal, since
    // the buffers and checks here are laid out for kFeatureLength floats.
    m_open = m_engine.itf_tov_Init(m_config.data()) == kFeatureLength;
    if (!m_open) {
        m_engine.itf_tov_Release();
        return false;
    }
    // A fresh start resets the engine's settings; the caller's stay.
    if (m_mode == Mode::Fast) m_engine.itf_tov_setClusteringMode(FaceRecognition::kModeFast);
    // If the threads cannot be started again, m_threads drops to 1, so threadCount() keeps telling
    // what requests really use.
    if (m_threads != 1 && m_engine.itf_tov_setThreadCount(m_threads) != 1) m_threads = 1;
    return true;
}

EngineFront::~EngineFront() {
    // Locks the mutex directly: Hold can throw, and an exception leaving a destructor ends the
    // program.
    std::lock_guard<std::mutex> hold(m_lock);
    std::lock_guard<std::mutex> release(m_cancelLock);
    if (m_open) m_engine.itf_tov_Release();
}

void EngineFront::close() {
    Hold hold(*this);
    // Keeps cancel() out while the engine is released; afterwards cancel() sees m_open false and
    // returns false.
    std::lock_guard<std::mutex> release(m_cancelLock);
    if (m_open) m_engine.itf_tov_Release();
    m_open = false;
}

bool EngineFront::closed() {
    Hold hold(*this);
    // Does not go through ready(), which would throw Closed instead of answering.
    return !m_open;
}

void EngineFront::setMode(Mode mode) {
    Hold hold(*this);
    const int value = mode == Mode::Fast ? FaceRecognition::kModeFast : FaceRecognition::kModeExact;
    if (ready().itf_tov_setClusteringMode(value) != 1) {
        fail(ErrorKind::Refused, "the engine refused the clustering mode");
    }
    // Recorded only after the engine has accepted it, because initialise() applies this value
    // again after a fresh start.
    m_mode = mode;
}

Mode EngineFront::mode() {
    Hold hold(*this);
    // Called only for its check: a closed engine throws instead of reporting an old setting.
    ready();
    return m_mode;
}

void EngineFront::setThreadCount(int n) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    // The range is checked after ready(), so a closed engine gives Closed even for a bad n.
    if (n < 1 || n > FaceRecognition::kMaxThreads) {
        fail(ErrorKind::InvalidArgument, "the thread count must be 1 to " +
                                             std::to_string(FaceRecognition::kMaxThreads) +
                                             ", not " + std::to_string(n));
    }
    if (engine.itf_tov_setThreadCount(n) != 1) {
        m_threads = 1;  // what the engine falls back to
        fail(ErrorKind::Refused,
             "the " + std::to_string(n) + " threads could not be started: requests use one thread");
    }
    m_threads = n;
}

int EngineFront::threadCount() {
    Hold hold(*this);
    ready();
    return m_threads;
}

bool EngineFront::cancel() {
    // Waiting for m_lock here would mean waiting for the very request to be stopped. m_cancelLock
    // stays held across the engine call, so the engine cannot be released in the middle of it.
    std::lock_guard<std::mutex> hold(m_cancelLock);
    if (!m_running || !m_open) return false;
    // The flag comes before the engine call. Otherwise the engine could stop and return before the
    // flag is set, and cluster() would report OutOfMemory instead of Cancelled.
    m_cancelled.store(true);
    m_engine.itf_tov_cancelClustering();
    return true;
}

void EngineFront::runWithEngine(const std::function<void(FaceRecognition&)>& work,
                                const Progress& progress) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    Request request(*this, progress);
    try {
        work(engine);
    } catch (...) {
        // A stopped engine usually makes work fail with an error of its own; the real cause, the
        // exception from progress or the cancel, replaces it. Without a stop, the exception from
        // work passes unchanged.
        if (request.stopped()) request.rethrow();
        throw;
    }
    request.rethrowFailure();
}

// Call it with m_lock held, and keep the reference no longer than the lock: another thread may
// close the engine afterwards.
FaceRecognition& EngineFront::ready() {
    if (!m_open) fail(ErrorKind::Closed, "the engine is closed");
    return m_engine;
}

// A representative call over one feature empties the engine's face store
// and loads nothing. Should even that fail for memory, a fresh start does
// it; nothing here allocates, so it can run while an exception unwinds.
void EngineFront::emptyFaceStore(const float* anyFeature) {
    float* copy = m_engine.itf_tov_getClusterFeature(const_cast<float*>(anyFeature), 1);
    if (copy != nullptr) {
        // The representative is a malloc block that belongs to the caller, hence free() and not
        // delete.
        std::free(copy);
        return;
    }
    initialise();  // not ready afterwards when even that fails: later calls say Closed
}

std::vector<Cluster> EngineFront::cluster(const float* features, std::size_t count, const int* ids,
                                          const std::vector<Cluster>& existing,
                                          const std::function<void()>& loaded,
                                          const Progress& progress) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    if (count > 0 && features == nullptr) fail(ErrorKind::InvalidArgument, "features is missing");
    if (count > 0 && ids == nullptr) fail(ErrorKind::InvalidArgument, "ids is missing");
    if (const std::optional<Violation> v = checkRequest(features, count, ids, viewsOf(existing))) {
        refuse(*v, aboutNewFaces(v->rule) ? "" : "existing: ");
    }
    ClusterList list(existing);
    checkFits(engine, count, &list.list);

    // A valid feature for emptyFaceStore that outlives the caller's rows,
    // which `loaded` may give back; copied without allocating.
    std::array<float, kFeatureLength> anyFeature{};
    std::copy(features, features + kFeatureLength, anyFeature.begin());
    Request request(*this, progress);
    try {
        // The store keeps its rows sorted, so a load of tens of thousands of
        // faces takes seconds: progress and cancel() are heard meanwhile.
        constexpr auto kLoadingReports = std::chrono::milliseconds(200);
        auto nextReport = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (std::chrono::steady_clock::now() >= nextReport) {
                request.reportLoading();
                nextReport = std::chrono::steady_clock::now() + kLoadingReports;
            }
            if (request.stopped()) request.rethrow();
            float* row = const_cast<float*>(features + i * kFeatureLength);
            if (engine.itf_tov_loadFaceFeature(row, ids[i]) != 1) {
                fail(ErrorKind::OutOfMemory, "memory ran out loading face " + std::to_string(i));
            }
        }
        if (loaded) loaded();
        if (request.stopped()) request.rethrow();  // cancelled after the last face
        if (engine.itf_tov_runClustering(&list.list) != 1) {
            if (request.stopped()) request.rethrow();
            fail(ErrorKind::OutOfMemory,
                 "the engine refused the request over " + std::to_string(count) +
                     " faces: its working set does not fit in memory, or memory ran out");
        }
    } catch (...) {
        // Until the request has run, the loaded faces stay in the store.
        emptyFaceStore(anyFeature.data());
        throw;
    }
    request.rethrowFailure();  // progress threw at the last call
    itf_tov_clusterinfo report{0, nullptr};
    if (engine.itf_tov_getClusterInfo(&report) < 0) {
        fail(ErrorKind::OutOfMemory, "memory ran out reading the clusters");
    }
    // Released on every path, also when copying runs out of memory.
    struct Release {
        FaceRecognition& engine;
        itf_tov_clusterinfo& list;
        ~Release() { engine.itf_tov_releaseClusterInfo(&list); }
    } release{engine, report};
    return copyClusters(report);
}

int EngineFront::recommend(const std::vector<Cluster>& known, const float* feature) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    checkFeature(feature, "the feature");
    checkClusterList(known, "known");
    if (known.empty()) return -1;
    ClusterList list(known);
    return engine.itf_tov_recommendCluster(&list.list, const_cast<float*>(feature), kFeatureLength);
}

int EngineFront::compare(const float* a, const float* b) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    checkFeature(a, "the first feature");
    checkFeature(b, "the second feature");
    return engine.itf_tov_compareFeature(const_cast<float*>(a), const_cast<float*>(b));
}

std::vector<float> EngineFront::clusterFeature(const float* features, std::size_t count) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    checkRows(features, count, "features");
    float* result =
        engine.itf_tov_getClusterFeature(const_cast<float*>(features), static_cast<int>(count));
    if (result == nullptr) {
        fail(ErrorKind::OutOfMemory, "the engine refused the representative of " +
                                         std::to_string(count) +
                                         " features: their kernel does not fit in memory");
    }
    // Copied into an array first, so nothing can throw between receiving the block and freeing it.
    // The vector, which may throw, is built last, when the block is freed and the store emptied.
    std::array<float, kFeatureLength> copy{};
    std::copy(result, result + kFeatureLength, copy.begin());
    std::free(result);
    // The call leaves the features loaded for a following request; this
    // front's requests load their own faces.
    if (count >= 2) emptyFaceStore(copy.data());
    return std::vector<float>(copy.begin(), copy.end());
}

std::vector<float> EngineFront::extract(const unsigned char* frame, std::size_t frameBytes,
                                        int width, int height, itf_tov_faceroi face,
                                        const float* landmarks) {
    Hold hold(*this);
    FaceRecognition& engine = ready();
    if (frame == nullptr) fail(ErrorKind::InvalidArgument, "the frame is missing");
    // Must come before the conversion to unsigned, where a negative size would turn into a huge
    // one.
    if (width <= 0 || height <= 0) {
        fail(ErrorKind::InvalidArgument, "the frame size " + std::to_string(width) + " x " +
                                             std::to_string(height) + " is not positive");
    }
    const unsigned long long w = static_cast<unsigned long long>(width);
    const unsigned long long h = static_cast<unsigned long long>(height);
    // One full plane plus two planes of half size, rounded up: 5 x 3 pixels need 15 + 2 x 3 x 2 =
    // 27 bytes. Two int sizes cannot overflow 64 bits here, as the sum stays below 2^63.
    const unsigned long long need = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    if (frameBytes < need) {
        fail(ErrorKind::InvalidArgument, "a planar YUV 4:2:0 frame of " + std::to_string(width) +
                                             " x " + std::to_string(height) + " needs " +
                                             std::to_string(need) + " bytes, not " +
                                             std::to_string(frameBytes));
    }
    constexpr int kFrameParam = 1;  // any positive value: the engine only checks it
    unsigned char* pixels = const_cast<unsigned char*>(frame);
    const float* feature = nullptr;
    if (landmarks != nullptr) {
        itf_tov_landmark points{};
        // Point k takes values 2k and 2k + 1, so the last of the 13 points, k = 12, reads values
        // 24 and 25.
        for (int k = 0; k < kLandmarkValues / 2; ++k) {
            points.points[k].x = landmarks[2 * k];
            points.points[k].y = landmarks[2 * k + 1];
        }
        feature = engine.itf_tov_extractFeature(pixels, kFrameParam, width, height, face, &points);
    } else {
        feature = engine.itf_tov_extractFeature(pixels, kFrameParam, width, height, face);
    }
    if (feature == nullptr) {
        fail(ErrorKind::Refused, "the model library found no feature in the rectangle (" +
                                     std::to_string(face.x) + ", " + std::to_string(face.y) + ", " +
                                     std::to_string(face.width) + ", " +
                                     std::to_string(face.height) + ")");
    }
    // The engine lends its buffer only until the next extraction.
    return std::vector<float>(feature, feature + kFeatureLength);
}

}  // namespace fcfront

#ifndef FC_TESTS_FUZZ_APIHARNESS_H
#define FC_TESTS_FUZZ_APIHARNESS_H

// The API-sequence harness of fuzzApi and fuzzFaults: the fuzzer's bytes
// decode to a sequence of calls on one FaceRecognition object with the
// stand-in model library: initialisation (accepted, refused, repeated),
// loading of features holding any float values, clustering requests with
// cluster lists of any counts, ids and lengths, reports, recommendation,
// cluster features, comparison and release. Besides the sanitizers' findings,
// the results are checked against the documented contract of each call. The
// object is always released at the end, so that a leak shows.
//
// fuzzFaults also makes allocations inside the engine's calls fail (see
// FaultPlan); a call during which one failed may then give its error value
// instead of its result, but must still keep every other promise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "common/FailingAllocation.h"
#include "engine/FaceRecognition.h"
#include "fuzz/FuzzInput.h"

namespace fcfuzz {

constexpr int kDim = 256;                      // floats of a feature
constexpr int kReady = 256;                    // itf_tov_Init's result on success
constexpr int kMaxOps = 128;                   // calls decoded from one input
constexpr int kMaxLoaded = 64;                 // faces loaded for one request
constexpr int kMaxRuns = 4;                    // clustering requests of one input
constexpr int kMaxPool = 16;                   // features kept for later calls
constexpr int kMaxItems = 8;                   // items of a cluster list built from bytes
constexpr int kMaxMembers = 24;                // members of such an item
constexpr int kMaxLongItems = 64;              // items of a long list (list byte bit 4)
constexpr int kMaxLongMembers = 255;           // members of an item of a long list
constexpr int kItemFeatureFloats = 300;        // floats behind a non-null item feature (>= 256)
constexpr int kMaxClusterFeatures = 12;        // features of one getClusterFeature call
constexpr int kPrototypes = 8;                 // centres that generated features spread around
constexpr int kMaxFrameSide = 24;              // sides of the frames extraction sees here
inline char kAcceptedConfig[] = "standin-v1";  // the stand-in model's one accepted text

using Feature = std::vector<float>;

/// Allocation failures for the engine's calls (common/FailingAllocation.h).
/// The harness arms the calling thread's plan for the length of each engine
/// call only, so its own allocations never fail, and the countdown runs over
/// the engine's calls alone. fuzzFaults links the replacements and sets a
/// countdown; fuzzApi leaves none, so nothing fails there.
using FaultPlan = failalloc::Plan;
inline FaultPlan& faultPlan() { return failalloc::plan(); }

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// In [-1, 1), from 24 bits of a hash.
inline float unitNoise(std::uint64_t key) {
    return static_cast<float>(mix(key) >> 40) * (2.0f / 16777216.0f) - 1.0f;
}

inline bool allFinite(const float* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// A cluster list owned by the harness, in the exported layout. Claimed counts
// never exceed what is allocated behind them; every non-null feature has at
// least 256 floats, since the engine reads 256 whatever featureLength says.
struct OwnedList {
    std::vector<std::vector<std::int32_t>> members;
    std::vector<std::vector<float>> features;
    std::vector<itf_tov_clusteritem> items;
    itf_tov_clusterinfo list{0, nullptr};

    // Everything the engine may read, for comparison before and after a call.
    struct Image {
        std::int32_t count;
        const itf_tov_clusteritem* items;
        std::vector<itf_tov_clusteritem> fields;
        std::vector<std::vector<std::int32_t>> members;
        std::vector<std::vector<float>> features;
    };
    Image image() const { return Image{list.count, list.items, items, members, features}; }
};

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // memcmp is not called on the null data of an empty vector.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

inline bool sameImage(const OwnedList::Image& a, const OwnedList::Image& b) {
    if (a.count != b.count || a.items != b.items || a.members != b.members) return false;
    if (a.fields.size() != b.fields.size() || a.features.size() != b.features.size()) return false;
    for (std::size_t i = 0; i < a.features.size(); ++i)
        if (!sameBits(a.features[i], b.features[i])) return false;
    return a.fields.empty() || std::memcmp(a.fields.data(), b.fields.data(),
                                           a.fields.size() * sizeof(a.fields[0])) == 0;
}

// A report read back through the exported list, as a caller would keep it.
struct ReportCopy {
    struct Item {
        std::int32_t id;
        std::vector<std::int32_t> members;
        std::int32_t featureLength;
        std::vector<float> feature;
        std::int32_t representativeId;
    };
    std::vector<Item> items;

    bool operator==(const ReportCopy& other) const {
        if (items.size() != other.items.size()) return false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& a = items[i];
            const Item& b = other.items[i];
            if (a.id != b.id || a.members != b.members || a.featureLength != b.featureLength ||
                !sameBits(a.feature, b.feature) || a.representativeId != b.representativeId)
                return false;
        }
        return true;
    }
};

class Harness {
public:
    explicit Harness(FuzzInput& in) : m_in(in) {}

    void run() {
        for (int op = 0; op < kMaxOps && !m_in.exhausted(); ++op) step(m_in.byte() % 16);
        // Always end released, so that whatever the engine still holds shows as a leak.
        checkRelease();
    }

private:
    // Runs one engine call with the fault plan armed, and notes whether an
    // allocation failed during it.
    template <typename Call>
    auto engine(Call&& call) {
        FaultPlan& plan = faultPlan();
        plan.armed = true;
        struct Disarm {
            FaultPlan& plan;
            bool& faulted;
            long failuresBefore;
            ~Disarm() {
                plan.armed = false;
                faulted = plan.failures != failuresBefore;
            }
        } disarm{plan, m_faulted, plan.failures};
        return call();
    }

    void step(int op) {
        switch (op) {
            case 0:
                checkInit(kAcceptedConfig);
                break;
            case 1:
                initFromBytes();
                break;
            case 2:
                checkRelease();
                break;
            case 3:
            case 4:
            case 5:
                load();
                break;
            case 6:
                runClustering();
                break;
            case 7:
            case 8:
                readReport();
                break;
            case 9:
                recommend();
                break;
            case 10:
                clusterFeature();
                break;
            case 11:
                compare();
                break;
            case 12:
                FUZZ_CHECK(engine([&] { return m_engine.itf_tov_getDim(); }) == kDim);
                break;
            case 13:
                releaseUnfilled();
                break;
            case 14:
                extract();
                break;
            default:
                remember(makeFeature());
                break;
        }
    }

    // ---- features ---------------------------------------------------------

    // Kinds: spread around one of a few prototypes (so that clusters form),
    // scaled to stress the model's arithmetic; a kept feature with a few values
    // replaced by hard ones; a constant vector; a prototype with a prefix of
    // raw floats from the input.
    Feature makeFeature() {
        static constexpr float kScales[8] = {1.0f, 1.0f, 1.0f, -1.0f, 1e-20f, 1e-42f, 3e19f, 1e30f};
        Feature f(kDim);
        const int kind = m_in.byte() % 4;
        if (kind == 1 && !m_pool.empty()) {
            f = m_pool[m_in.byte() % m_pool.size()];
            const int pokes = m_in.byte() % 4;
            for (int i = 0; i < pokes; ++i) {
                const int at = m_in.byte();
                f[at] = m_in.edgyFloat();
            }
            return f;
        }
        if (kind == 2) {
            std::fill(f.begin(), f.end(), m_in.edgyFloat());
            return f;
        }
        const int prototype = m_in.byte() % kPrototypes;
        const float noise = static_cast<float>(m_in.byte()) * (0.8f / 255.0f);
        const std::uint64_t seed = m_in.byte();
        const float scale = kScales[m_in.byte() % 8];
        for (int i = 0; i < kDim; ++i) {
            const float centre = unitNoise(static_cast<std::uint64_t>(prototype * kDim + i));
            const float jitter = unitNoise((seed + 1) << 20 | static_cast<std::uint64_t>(i));
            f[i] = (centre + noise * jitter) * scale;
        }
        if (kind == 3) {
            const int raw = m_in.byte() % 33;
            for (int i = 0; i < raw; ++i) f[i] = m_in.rawFloat();
        }
        return f;
    }

    void remember(const Feature& f) {
        if (m_pool.size() == kMaxPool) m_pool.erase(m_pool.begin());
        m_pool.push_back(f);
    }

    // A feature for a call: a kept one, a new one, or none (null).
    float* featureArgument(Feature& storage) {
        const int how = m_in.byte() % 8;
        if (how == 0) return nullptr;
        if (how <= 3 && !m_pool.empty()) {
            storage = m_pool[m_in.byte() % m_pool.size()];
        } else {
            storage = makeFeature();
            remember(storage);
        }
        return storage.data();
    }

    // ---- lifecycle --------------------------------------------------------

    void checkInit(char* config) {
        const bool accepted = config != nullptr && std::strcmp(config, kAcceptedConfig) == 0;
        const int result = engine([&] { return m_engine.itf_tov_Init(config); });
        FUZZ_TRACE("init(%s) = %d%s\n", config ? config : "null", result, faultNote());
        FUZZ_CHECK(result == (accepted ? kReady : 0) || (m_faulted && result == 0));
        // Out of memory before the model object existed, there is none to release.
        m_modelKnown = !m_faulted;
        m_hasModel = true;
        m_ready = result == kReady;
        if (m_ready) m_loaded = 0;
    }

    void initFromBytes() {
        char text[20] = {};
        const int how = m_in.byte() % 4;
        if (how == 0) {
            checkInit(nullptr);
            return;
        }
        if (how == 1) {
            // The accepted name with one character changed, cut or added.
            std::memcpy(text, kAcceptedConfig, sizeof(kAcceptedConfig));
            const int at = m_in.byte() % (sizeof(kAcceptedConfig));
            text[at] = static_cast<char>(m_in.byte());
        } else {
            const int length = m_in.byte() % 16;
            m_in.bytes(text, static_cast<std::size_t>(length));
        }
        checkInit(text);
    }

    void checkRelease() {
        const int result = engine([&] { return m_engine.itf_tov_Release(); });
        FUZZ_TRACE("release() = %d\n", result);
        // The stand-in's release always succeeds.
        FUZZ_CHECK(result == (m_hasModel ? 1 : 0) || (!m_modelKnown && result == 0));
        m_hasModel = false;
        m_modelKnown = true;
        m_ready = false;
        m_loaded = 0;
    }

    // ---- clustering -------------------------------------------------------

    void load() {
        Feature storage;
        float* feature = featureArgument(storage);
        const std::int32_t id = m_in.smallOrExtreme(-3, 200);
        if (m_loaded >= kMaxLoaded) return;
        const int result = engine([&] { return m_engine.itf_tov_loadFaceFeature(feature, id); });
        FUZZ_TRACE("load(%s, %d) = %d%s\n", feature ? "feature" : "null", id, result, faultNote());
        if (!m_ready || feature == nullptr) {
            FUZZ_CHECK(result == -1);
            return;
        }
        FUZZ_CHECK(result == 1 || result == -1);
        if (allFinite(feature, kDim)) FUZZ_CHECK(result == 1 || m_faulted);
        if (result == 1) {
            ++m_loaded;
            m_ids.insert(id);
        }
    }

    // longList: ids up to 200 (room for dozens of distinct ones) and a member
    // count up to kMaxLongMembers, instead of 12 and kMaxMembers.
    void buildItem(OwnedList& owned, std::size_t i, bool longList) {
        itf_tov_clusteritem& item = owned.items[i];
        item.id = m_in.smallOrExtreme(-3, longList ? 200 : 12);
        const std::uint8_t flags = m_in.byte();

        std::vector<std::int32_t>& members = owned.members[i];
        members.resize(m_in.byte() % ((longList ? kMaxLongMembers : kMaxMembers) + 1));
        for (std::int32_t& member : members) member = m_in.smallOrExtreme(-3, 200);
        const auto memberRoom = static_cast<std::int32_t>(members.size());
        item.memberCount =
            (flags & 1) ? std::min(m_in.smallOrExtreme(-2, memberRoom), memberRoom) : memberRoom;
        item.members = (flags & 2) ? nullptr : members.data();

        std::vector<float>& feature = owned.features[i];
        if (flags & 4) {
            item.feature = nullptr;
        } else {
            feature = makeFeature();
            feature.resize(kItemFeatureFloats, 0.0f);
            item.feature = feature.data();
        }
        item.featureLength =
            (flags & 8) ? std::min(m_in.smallOrExtreme(-2, kItemFeatureFloats), kItemFeatureFloats)
                        : (item.feature != nullptr ? kDim : 0);
        item.representativeId = m_in.smallOrExtreme(-3, 200);
    }

    // A cluster list for runClustering or recommendCluster: the last report
    // (what a caller hands back), or one built from the bytes.
    void buildList(OwnedList& owned) {
        const std::uint8_t how = m_in.byte();
        if ((how & 3) == 0) {
            const std::size_t n = m_lastReport.items.size();
            owned.members.resize(n);
            owned.features.resize(n);
            owned.items.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const ReportCopy::Item& from = m_lastReport.items[i];
                owned.members[i] = from.members;
                owned.features[i] = from.feature;
                if (!from.feature.empty()) owned.features[i].resize(kItemFeatureFloats, 0.0f);
                owned.items[i] =
                    itf_tov_clusteritem{from.id,
                                        static_cast<std::int32_t>(from.members.size()),
                                        owned.members[i].data(),
                                        from.featureLength,
                                        from.feature.empty() ? nullptr : owned.features[i].data(),
                                        from.representativeId};
            }
        } else {
            // Bit 4 asks for a long list: dozens of items, hundreds of members.
            const bool longList = (how & 16) != 0;
            const std::size_t n = m_in.byte() % ((longList ? kMaxLongItems : kMaxItems) + 1);
            owned.members.resize(n);
            owned.features.resize(n);
            owned.items.resize(n);
            for (std::size_t i = 0; i < n; ++i) buildItem(owned, i, longList);
        }
        const auto room = static_cast<std::int32_t>(owned.items.size());
        owned.list.count = (how & 4) ? std::min(m_in.smallOrExtreme(-2, room), room) : room;
        owned.list.items = (how & 8) ? nullptr : owned.items.data();
    }

    // Ids that a later report may carry: those the list hands in; and the
    // longest feature it hands in.
    void noteListIds(const OwnedList& owned) {
        for (std::size_t i = 0; i < owned.items.size(); ++i) {
            if (owned.items[i].feature != nullptr)
                m_longestHandedIn = std::max(m_longestHandedIn, owned.items[i].featureLength);
            m_ids.insert(owned.items[i].representativeId);
            m_ids.insert(owned.members[i].begin(), owned.members[i].end());
        }
    }

    void runClustering() {
        if (m_runs >= kMaxRuns) return;
        ++m_runs;
        OwnedList owned;
        const bool none = m_in.byte() % 4 == 0;
        if (!none) buildList(owned);
        noteListIds(owned);
        const OwnedList::Image before = owned.image();
        // A request that fails (refused list, memory) leaves the last result.
        const bool compare = m_ready;
        const ReportCopy last = compare ? unarmedReport() : ReportCopy();
        const int result =
            engine([&] { return m_engine.itf_tov_runClustering(none ? nullptr : &owned.list); });
        FUZZ_TRACE("runClustering(%s, %d items) = %d%s\n", none ? "null" : "list", owned.list.count,
                   result, faultNote());
        FUZZ_CHECK(sameImage(before, owned.image()));
        if (compare && result != 1) FUZZ_CHECK(unarmedReport() == last);
        if (!m_ready) {
            FUZZ_CHECK(result == -1 || result == 0);
            return;
        }
        FUZZ_CHECK(result == 1 || result == -1);
        if (none) FUZZ_CHECK(result == 1 || m_faulted);
        if (result == 1) m_loaded = 0;
    }

    // Checks a filled list against the exported record's contract and copies it.
    ReportCopy checkReport(const itf_tov_clusterinfo& list, int result) {
        ReportCopy copy;
        FUZZ_CHECK(result >= 1);
        FUZZ_CHECK(list.count == result);
        FUZZ_CHECK(list.items != nullptr);
        for (std::int32_t i = 0; i < list.count; ++i) {
            const itf_tov_clusteritem& item = list.items[i];
            if (i > 0) FUZZ_CHECK(item.id > list.items[i - 1].id);  // ascending, unique
            FUZZ_CHECK(item.id >= -1);
            FUZZ_CHECK(item.memberCount >= 0);
            FUZZ_CHECK(item.members != nullptr);
            for (std::int32_t k = 0; k < item.memberCount; ++k)
                FUZZ_CHECK(m_ids.count(item.members[k]) == 1);
            if (item.id < 0) {
                FUZZ_CHECK(item.featureLength == 0);
                FUZZ_CHECK(item.feature == nullptr);
                FUZZ_CHECK(item.representativeId == -1);
            } else {
                // 256, or a longer feature that a caller's list handed in and
                // that was taken over as it was.
                FUZZ_CHECK(item.featureLength == 0 ||
                           (item.featureLength >= kDim && item.featureLength <= m_longestHandedIn));
                FUZZ_CHECK((item.feature != nullptr) == (item.featureLength > 0));
                if (item.feature != nullptr) FUZZ_CHECK(allFinite(item.feature, kDim));
                FUZZ_CHECK(m_ids.count(item.representativeId) == 1);
            }
            copy.items.push_back(ReportCopy::Item{
                item.id, std::vector<std::int32_t>(item.members, item.members + item.memberCount),
                item.featureLength,
                item.feature ? std::vector<float>(item.feature, item.feature + item.featureLength)
                             : std::vector<float>(),
                item.representativeId});
        }
        return copy;
    }

    // The current report, read and given back outside any planned failure.
    ReportCopy unarmedReport() {
        itf_tov_clusterinfo list{0, nullptr};
        const int result = m_engine.itf_tov_getClusterInfo(&list);
        ReportCopy copy = checkReport(list, result);
        m_engine.itf_tov_releaseClusterInfo(&list);
        return copy;
    }

    const char* faultNote() const { return m_faulted ? " (allocation failed)" : ""; }

    void readReport() {
        const bool nullList = m_in.byte() % 16 == 0;
        if (nullList) {
            engine([&] { return m_engine.itf_tov_getClusterInfo(nullptr); });
            return;
        }
        itf_tov_clusteritem sentinel{};
        itf_tov_clusterinfo list{-7, &sentinel};
        const int result = engine([&] { return m_engine.itf_tov_getClusterInfo(&list); });
        FUZZ_TRACE("getClusterInfo() = %d\n", result);
        for (std::int32_t i = 0; result > 0 && i < list.count; ++i)
            FUZZ_TRACE("  id %d: %d members, %d feature values, representative %d\n",
                       list.items[i].id, list.items[i].memberCount, list.items[i].featureLength,
                       list.items[i].representativeId);
        if (!m_ready) {
            FUZZ_CHECK(result <= 0);
            FUZZ_CHECK(list.count == -7 && list.items == &sentinel);
            return;
        }
        if (m_faulted && result < 1) {
            // Out of memory: no list, and nothing to give back.
            FUZZ_CHECK(list.count == 0 || (list.count == -7 && list.items == &sentinel));
            return;
        }
        ReportCopy copy = checkReport(list, result);
        engine([&] { m_engine.itf_tov_releaseClusterInfo(&list); });
        FUZZ_CHECK(list.count == 0 && list.items == nullptr);

        // The same result reads back any number of times.
        itf_tov_clusterinfo again{0, nullptr};
        const int second = engine([&] { return m_engine.itf_tov_getClusterInfo(&again); });
        if (!(m_faulted && second < 1)) {
            FUZZ_CHECK(second == result);
            FUZZ_CHECK(checkReport(again, second) == copy);
            engine([&] { m_engine.itf_tov_releaseClusterInfo(&again); });
        }
        m_lastReport = std::move(copy);
    }

    void recommend() {
        OwnedList owned;
        const bool none = m_in.byte() % 8 == 0;
        if (!none) buildList(owned);
        Feature storage;
        float* feature = featureArgument(storage);
        const std::int32_t unused = m_in.int32();
        const OwnedList::Image before = owned.image();
        const int result = engine([&] {
            return m_engine.itf_tov_recommendCluster(none ? nullptr : &owned.list, feature, unused);
        });
        FUZZ_TRACE("recommendCluster(%d items) = %d\n", owned.list.count, result);
        FUZZ_CHECK(sameImage(before, owned.image()));
        if (!m_ready || none || feature == nullptr || owned.list.items == nullptr ||
            owned.list.count <= 0) {
            FUZZ_CHECK(result == -1);
            return;
        }
        if (result == -1) return;
        bool offered = false;
        for (std::int32_t i = 0; i < owned.list.count; ++i)
            offered = offered || owned.items[i].id == result;
        FUZZ_CHECK(result >= 0 && offered);
    }

    void clusterFeature() {
        const std::int32_t claim =
            std::min(m_in.smallOrExtreme(-2, kMaxClusterFeatures), kMaxClusterFeatures);
        const bool nullArray = m_in.byte() % 8 == 0;
        std::vector<float> features;
        for (std::int32_t i = 0; i < std::max(claim, 0); ++i) {
            Feature storage;
            float* f = featureArgument(storage);
            if (f == nullptr) storage.assign(kDim, 0.25f);
            features.insert(features.end(), storage.begin(), storage.end());
        }
        float* result = engine([&] {
            return m_engine.itf_tov_getClusterFeature(nullArray ? nullptr : features.data(), claim);
        });
        FUZZ_TRACE("getClusterFeature(%s, %d) = %s\n", nullArray ? "null" : "features", claim,
                   result ? "feature" : "null");
        if (!m_ready || nullArray || claim <= 0) {
            FUZZ_CHECK(result == nullptr);
            return;
        }
        if (result == nullptr) return;
        // The representative is one of the given features, bit for bit.
        bool member = false;
        for (std::int32_t i = 0; i < claim && !member; ++i)
            member = std::memcmp(result, features.data() + i * kDim, kDim * sizeof(float)) == 0;
        FUZZ_CHECK(member);
        std::free(result);
        // The store now holds these features with ids 0 .. claim - 1.
        m_loaded = claim >= 2 ? claim : 0;
        for (std::int32_t i = 0; i < claim; ++i) m_ids.insert(i);
    }

    void compare() {
        Feature a;
        Feature b;
        float* pa = featureArgument(a);
        float* pb = featureArgument(b);
        const int score = engine([&] { return m_engine.itf_tov_compareFeature(pa, pb); });
        FUZZ_TRACE("compareFeature() = %d\n", score);
        // A NaN or an infinity in either feature is refused like a null one.
        if (!m_ready || pa == nullptr || pb == nullptr || !allFinite(pa, kDim) ||
            !allFinite(pb, kDim)) {
            FUZZ_CHECK(score == -1);
            return;
        }
        FUZZ_CHECK((score >= 0 && score <= 1023) || (m_faulted && score == -1));
        // The stand-in's matching is symmetric bit for bit.
        const int reverse = engine([&] { return m_engine.itf_tov_compareFeature(pb, pa); });
        FUZZ_CHECK(reverse == score || m_faulted);
    }

    // Lists that releaseClusterInfo must leave alone.
    void releaseUnfilled() {
        engine([&] { m_engine.itf_tov_releaseClusterInfo(nullptr); });
        itf_tov_clusteritem sentinel{};
        // count <= 0 with a non-null items pointer.
        std::int32_t count = m_in.smallOrExtreme(-3, 0);
        if (count > 0) count = -count;
        itf_tov_clusterinfo list{count, &sentinel};
        const itf_tov_clusterinfo before = list;
        engine([&] { m_engine.itf_tov_releaseClusterInfo(&list); });
        FUZZ_CHECK(list.count == before.count && list.items == before.items);
    }

    // A feature through the model: a small frame of a pattern chosen by the bytes.
    void extract() {
        const int width = 1 + m_in.byte() % kMaxFrameSide;
        const int height = 1 + m_in.byte() % kMaxFrameSide;
        const std::uint64_t seed = m_in.byte();
        const std::size_t bytes =
            static_cast<std::size_t>(width) * height +
            2 * static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
        std::vector<unsigned char> frame(bytes);
        for (std::size_t i = 0; i < bytes; ++i)
            frame[i] = static_cast<unsigned char>(mix(seed << 32 | i) >> 56);
        const itf_tov_faceroi face{m_in.smallOrExtreme(-4, 8), m_in.smallOrExtreme(-4, 8),
                                   m_in.smallOrExtreme(-2, 24), m_in.smallOrExtreme(-2, 24)};
        const float* feature = engine(
            [&] { return m_engine.itf_tov_extractFeature(frame.data(), 1, width, height, face); });
        FUZZ_TRACE("extractFeature(%dx%d) = %s\n", width, height, feature ? "feature" : "null");
        if (!m_ready) FUZZ_CHECK(feature == nullptr);
        if (feature == nullptr) return;
        FUZZ_CHECK(allFinite(feature, kDim));
        remember(Feature(feature, feature + kDim));
    }

    FuzzInput& m_in;
    FaceRecognition m_engine;
    bool m_hasModel = false;
    bool m_modelKnown = true;  // false after an init that ran out of memory
    bool m_faulted = false;    // an allocation failed during the last engine call
    bool m_ready = false;
    int m_loaded = 0;
    int m_runs = 0;
    std::vector<Feature> m_pool;
    std::int32_t m_longestHandedIn = kDim;  // longest item feature handed to runClustering
    std::set<std::int32_t> m_ids;  // every id a report may carry as member or representative
    ReportCopy m_lastReport;
};

}  // namespace fcfuzz

#endif  // FC_TESTS_FUZZ_APIHARNESS_H

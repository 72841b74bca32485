// Fuzzer of the fronts' shared layer (front/EngineFront), under the Python
// module and the Java glue: the bytes become a request of a few new faces
// and a list of clusters handed back, as a binding would build them, and
// drive cluster() or recommend().
//
// Byte layout (reads past the end give zeros):
//   [flags] bit 0 the fast mode, bit 1 recommend() instead of cluster(),
//           bit 2 features of the second kind (see rowOf)
//   [count] 0 .. 8 new faces, then per face [person] [noise] [edge] [id]
//   [clusters] 0 .. 4, then per cluster [id] [members] 0 .. 4 x [member]
//           [representative] [feature kind] [person]
// An [edge] byte below 8 puts an edgy float (NaN, infinity, extremes) at
// the column of the next byte.
//
// Checked: the front refuses exactly the inputs the rules refuse, with their
// rule; an accepted request gives every face back, in clusters of ascending
// ids whose representatives are members; recommend() names a cluster of the
// list or -1; and after every call a fixed probe request gives what it gave
// first, so nothing of a call stays loaded.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "front/EngineFront.h"
#include "front/clusterRules.h"
#include "front/tests/unitFeature.h"
#include "fuzz/FuzzInput.h"

namespace {

using fcfront::Cluster;
using fcfront::kFeatureLength;

constexpr int kPersons = 3;
constexpr std::size_t kMaxFaces = 8;
constexpr std::size_t kMaxClusters = 4;
constexpr std::size_t kMaxMembers = 4;

// A person's direction: a fixed pseudo-random unit vector.
const std::vector<float>& direction(int person) {
    static const std::vector<std::vector<float>> directions = {
        fcfront::unitFeature(12345), fcfront::unitFeature(23456), fcfront::unitFeature(34567)};
    static_assert(kPersons == 3, "one direction per person");
    return directions[static_cast<std::size_t>(person)];
}

// A feature of person p with noise scaled by the noise byte, in one of two
// forms the embeddings of real models take: unit length with signed values,
// or (second) non-negative values of a norm near 30, as after a ReLU.
std::vector<float> rowOf(int person, std::uint8_t noise, bool second) {
    std::vector<float> f = direction(person);
    const std::vector<float>& other = direction((person + 1) % kPersons);
    const float w = static_cast<float>(noise) / 512.0f;
    double norm = 0;
    for (int k = 0; k < kFeatureLength; ++k) {
        f[k] = f[k] + w * other[(k * 7) % kFeatureLength];
        if (second) f[k] = std::fabs(f[k]) * 30.0f;
        norm += static_cast<double>(f[k]) * f[k];
    }
    if (!second && norm > 0)
        for (float& v : f) v = static_cast<float>(v / std::sqrt(norm));
    return f;
}

// [column] [float]: an edgy float at that column.
void edge(FuzzInput& in, std::vector<float>& f) {
    const std::size_t column = in.byte() % kFeatureLength;
    f[column] = in.edgyFloat();
}

std::vector<float> featureOf(FuzzInput& in, bool second) {
    const std::uint8_t kind = in.byte() % 8;
    const int person = in.byte() % kPersons;
    std::vector<float> f = rowOf(person, 20, second);
    switch (kind) {
        case 0:
            return {};
        case 1:
            f.pop_back();
            return f;
        case 2:
            f.push_back(0.0f);
            return f;
        case 3:
            edge(in, f);
            return f;
        default:
            return f;
    }
}

std::vector<Cluster> clustersOf(FuzzInput& in, bool second) {
    std::vector<Cluster> list(in.byte() % (kMaxClusters + 1));
    for (Cluster& c : list) {
        c.id = in.smallOrExtreme(-2, 6);
        c.members.resize(in.byte() % (kMaxMembers + 1));
        for (int& m : c.members) m = in.smallOrExtreme(0, 20);
        const std::uint8_t r = in.byte();
        if (r < 128 && !c.members.empty()) {
            c.representativeId = c.members[r % c.members.size()];
        } else {
            c.representativeId = in.smallOrExtreme(-1, 20);
        }
        c.feature = featureOf(in, second);
    }
    return list;
}

fcfront::EngineFront& front() {
    static fcfront::EngineFront engine;
    return engine;
}

// Two faces of two persons: what the probe gives on a fresh engine.
std::string probe() {
    static const std::vector<float> rows = [] {
        std::vector<float> r = rowOf(0, 0, false);
        const std::vector<float> b = rowOf(1, 0, false);
        r.insert(r.end(), b.begin(), b.end());
        return r;
    }();
    static const int ids[2] = {1000, 1001};
    std::string s;
    for (const Cluster& c : front().cluster(rows.data(), 2, ids, {})) {
        s += std::to_string(c.id) + ":";
        for (int m : c.members) s += std::to_string(m) + ",";
        s += std::to_string(c.representativeId) + " ";
    }
    return s;
}

void checkResult(const std::vector<Cluster>& result, const std::vector<int>& ids,
                 const std::vector<Cluster>& existing) {
    std::set<int> given(ids.begin(), ids.end()), found;
    for (const Cluster& c : existing) given.insert(c.members.begin(), c.members.end());
    int lastId = -2;
    for (const Cluster& c : result) {
        FUZZ_CHECK(c.id > lastId);
        lastId = c.id;
        found.insert(c.members.begin(), c.members.end());
        if (c.id < 0) {
            FUZZ_CHECK(c.feature.empty() && c.representativeId == -1);
            continue;
        }
        FUZZ_CHECK(c.feature.size() == static_cast<std::size_t>(kFeatureLength));
        bool representativeFound = false;
        for (int m : c.members)
            representativeFound = representativeFound || m == c.representativeId;
        FUZZ_CHECK(representativeFound);
    }
    FUZZ_CHECK(found == given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string reference = probe();
    FuzzInput in(data, size);
    const std::uint8_t flags = in.byte();
    const bool second = (flags & 4) != 0;
    front().setMode((flags & 1) ? fcfront::Mode::Fast : fcfront::Mode::Exact);

    const std::size_t count = in.byte() % (kMaxFaces + 1);
    std::vector<float> features;
    std::vector<int> ids;
    for (std::size_t i = 0; i < count; ++i) {
        const int person = in.byte() % kPersons;
        std::vector<float> f = rowOf(person, in.byte(), second);
        if (in.byte() < 8) edge(in, f);
        features.insert(features.end(), f.begin(), f.end());
        ids.push_back(in.smallOrExtreme(0, 20));
    }
    const std::vector<Cluster> existing = clustersOf(in, second);
    const std::vector<fcfront::ClusterView> views = fcfront::viewsOf(existing);
    FUZZ_TRACE("%zu faces, %zu clusters, flags %u\n", count, existing.size(), flags);

    if (flags & 2) {
        const std::vector<float> probeFeature = rowOf(in.byte() % kPersons, in.byte(), second);
        const std::optional<fcfront::Violation> broken = fcfront::checkClusterList(views);
        try {
            const int best = front().recommend(existing, probeFeature.data());
            FUZZ_CHECK(!broken);
            bool named = best == -1;
            for (const Cluster& c : existing) named = named || (c.id == best && c.id >= 0);
            FUZZ_CHECK(named);
        } catch (const fcfront::FrontError& e) {
            FUZZ_CHECK(broken && e.rule() == broken->rule);
        }
    } else {
        const float* rows = features.empty() ? nullptr : features.data();
        const int* faceIds = ids.empty() ? nullptr : ids.data();
        const std::optional<fcfront::Violation> broken =
            fcfront::checkRequest(rows, count, faceIds, views);
        try {
            const std::vector<Cluster> result = front().cluster(rows, count, faceIds, existing);
            FUZZ_CHECK(!broken);
            checkResult(result, ids, existing);
        } catch (const fcfront::FrontError& e) {
            FUZZ_TRACE("refused: %s\n", e.what());
            FUZZ_CHECK(broken && e.kind() == fcfront::ErrorKind::InvalidArgument &&
                       e.rule() == broken->rule);
        }
    }
    front().setMode(fcfront::Mode::Exact);
    FUZZ_CHECK(probe() == reference);
    return 0;
}

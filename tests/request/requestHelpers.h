/*
 * Carries synthetic galleries into an engine and its results back out as plain values that tests
 * can compare. A test loads a gallery, runs a request and then takes the report, which is a copy
 * and stays valid after the engine's own list is released. Face ids are gallery indices
 * throughout, which lets the labels made from a report line up with the gallery's known persons.
 * The digest reduces a report to one number for pinning.
 */
#ifndef FC_TESTS_REQUEST_REQUESTHELPERS_H
#define FC_TESTS_REQUEST_REQUESTHELPERS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/syntheticGallery.h"
#include "engine/FaceRecognition.h"

namespace requesttest {

constexpr int kFeatureLength = 256;

/// The cluster report of an engine, copied out.
struct Item {
    int id;
    std::vector<int> members;
    // The feature's floats as raw bits, so equality is bit for bit: a NaN equals itself, and 0.0
    // differs from -0.0.
    std::vector<std::uint32_t> featureBits;
    int representativeId;
    bool operator==(const Item& o) const {
        return id == o.id && members == o.members && featureBits == o.featureBits &&
               representativeId == o.representativeId;
    }
};
using Report = std::vector<Item>;

inline Report report(FaceRecognition& engine) {
    itf_tov_clusterinfo list{0, nullptr};
    Report out;
    // A refused call gives an empty report, so tests assert that a report is not empty before
    // relying on it.
    if (engine.itf_tov_getClusterInfo(&list) < 0) return out;
    for (int i = 0; i < list.count; ++i) {
        const itf_tov_clusteritem& item = list.items[i];
        Item copy{item.id,
                  std::vector<int>(item.members, item.members + item.memberCount),
                  {},
                  item.representativeId};
        copy.featureBits.resize(static_cast<std::size_t>(item.featureLength));
        if (item.featureLength > 0)
            std::memcpy(copy.featureBits.data(), item.feature, copy.featureBits.size() * 4);
        out.push_back(copy);
    }
    engine.itf_tov_releaseClusterInfo(&list);
    return out;
}

/// FNV-1a over everything a report holds, for pinning a report in a test.
inline std::uint64_t digest(const Report& r) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](std::uint32_t v) {
        // Bytes go in from the lowest up, whatever the machine's byte order.
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    };
    for (const Item& item : r) {
        mix(static_cast<std::uint32_t>(item.id));
        mix(static_cast<std::uint32_t>(item.members.size()));
        for (int m : item.members) mix(static_cast<std::uint32_t>(m));
        for (std::uint32_t f : item.featureBits) mix(f);
        mix(static_cast<std::uint32_t>(item.representativeId));
    }
    return h;
}

/// Loads every face of the gallery with its index as id.
inline bool loadGallery(FaceRecognition& engine, const SyntheticGallery& g) {
    // The gallery is const; the copy provides writable floats to pass.
    std::vector<float> features = g.features;
    const std::size_t n = g.person.size();
    for (std::size_t i = 0; i < n; ++i)
        if (engine.itf_tov_loadFaceFeature(&features[i * kFeatureLength], static_cast<int>(i)) != 1)
            return false;
    return true;
}

/// Cluster id of every face (ids are gallery indices), -1 for none.
inline std::vector<int> labelsOf(const Report& r, std::size_t n) {
    // Faces in clusters with a negative id also stay at -1. Members must be below n.
    std::vector<int> label(n, -1);
    for (const Item& item : r)
        if (item.id >= 0)
            for (int m : item.members) label[static_cast<std::size_t>(m)] = item.id;
    return label;
}

}  // namespace requesttest

#endif  // FC_TESTS_REQUEST_REQUESTHELPERS_H

// One whole request of a thousand faces through the engine and the stand-in
// model, its clusters pinned by a hash of their ids, members and
// representatives (the feature's bits included). Recorded on x86-64; 32-bit
// ARM must give the same bits, and so must every faster version of a stage.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/bitHash.h"
#include "common/galleryFeatures.h"
#include "engine/FaceRecognition.h"
#include "tools/prng.h"

namespace {

char kConfig[] = "standin-v1";
constexpr int kFaces = 1000;
constexpr int kFirstId = 5000;

// Persons of 1 to 20 faces, spread from tight (0.15) to loose (1.0), so that
// loners, splits and faces left unclustered all occur.
std::vector<float> gallery(std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<int> personOfFace;
    std::vector<float> spreads;
    while (static_cast<int>(personOfFace.size()) < kFaces) {
        const int size = 1 + static_cast<int>(rng.below(20));
        for (int k = 0; k < size && static_cast<int>(personOfFace.size()) < kFaces; ++k)
            personOfFace.push_back(static_cast<int>(spreads.size()));
        spreads.push_back(rng.uniform(0.15f, 1.0f));
    }
    return galleryFeatures(rng, personOfFace, spreads);
}

struct Summary {
    int clusters = 0;     ///< items with id >= 0
    int unclustered = 0;  ///< members of the id -1 item
    std::uint64_t hash = kBitHashSeed;
};

// Everything the report holds, in its order: per item the id, the members,
// the representative's id and the bits of its feature.
Summary summarise(const itf_tov_clusterinfo& list) {
    Summary s;
    for (int c = 0; c < list.count; ++c) {
        const itf_tov_clusteritem& item = list.items[c];
        if (item.id >= 0)
            ++s.clusters;
        else
            s.unclustered += item.memberCount;
        s.hash = hashWord(static_cast<std::uint32_t>(item.id), s.hash);
        s.hash = hashWord(static_cast<std::uint32_t>(item.memberCount), s.hash);
        for (int m = 0; m < item.memberCount; ++m)
            s.hash = hashWord(static_cast<std::uint32_t>(item.members[m]), s.hash);
        s.hash = hashWord(static_cast<std::uint32_t>(item.representativeId), s.hash);
        if (item.feature != nullptr)
            s.hash = bitHash(std::vector<float>(item.feature, item.feature + item.featureLength),
                             s.hash);
    }
    return s;
}

void load(FaceRecognition& engine, std::vector<float>& features, int firstId) {
    for (int i = 0; i < kFaces; ++i)
        ASSERT_EQ(engine.itf_tov_loadFaceFeature(&features[i * kGalleryFeatureLength], firstId + i),
                  1);
}

// A first request on its own, then a second one over new photos of the same
// persons with the first result handed back, which runs the merge as well.
TEST(WholeRequest, AThousandFacesGiveThePinnedClusters) {
    FaceRecognition engine;
    ASSERT_EQ(engine.itf_tov_Init(kConfig), kGalleryFeatureLength);
    std::vector<float> first = gallery(20261223);
    std::vector<float> second = gallery(20261223);
    SplitMix64 jitter(99);
    for (float& x : second) x += jitter.uniform(-0.02f, 0.02f);

    load(engine, first, kFirstId);
    ASSERT_EQ(engine.itf_tov_runClustering(nullptr), 1);
    itf_tov_clusterinfo existing{0, nullptr};
    ASSERT_GT(engine.itf_tov_getClusterInfo(&existing), 0);
    const Summary alone = summarise(existing);

    load(engine, second, kFirstId + kFaces);
    ASSERT_EQ(engine.itf_tov_runClustering(&existing), 1);
    itf_tov_clusterinfo merged{0, nullptr};
    ASSERT_GT(engine.itf_tov_getClusterInfo(&merged), 0);
    const Summary withExisting = summarise(merged);
    engine.itf_tov_releaseClusterInfo(&merged);
    engine.itf_tov_releaseClusterInfo(&existing);
    engine.itf_tov_Release();

    const struct {
        const char* request;
        Summary got;
        int clusters;
        int unclustered;
        std::uint64_t hash;
    } cases[] = {
        {"alone", alone, 75, 136, 421354845179244159ull},
        {"with the first result", withExisting, 90, 308, 6370919652442458204ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.clusters, c.clusters) << c.request;
        EXPECT_EQ(c.got.unclustered, c.unclustered) << c.request;
        EXPECT_EQ(c.got.hash, c.hash) << c.request;
    }
}

}  // namespace

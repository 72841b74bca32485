// The fast mode: deterministic for any thread count, and as good as the
// exact mode against the synthetic galleries' known persons.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "request/requestHelpers.h"

namespace {

using namespace requesttest;

char kConfig[] = "standin-v1";

// On a well-separated gallery the two modes find nearly the same clusters:
// the fast mode's pairwise F may fall short by at most this on each gallery.
constexpr double kSeparatedMargin = 0.02;
// On a dense gallery single results scatter by +-0.2 either way, so the mean
// over several galleries is compared: the fast mode's may fall short by at
// most this (measured: 0.64 fast, 0.60 exact over the six below).
constexpr double kDenseMeanMargin = 0.05;
constexpr std::size_t kQualityFaces = 600;

struct Outcome {
    Report report;
    double f = 0.0;
};

Outcome cluster(const SyntheticGallery& g, int mode, int threads) {
    FaceRecognition engine;
    Outcome run;
    if (engine.itf_tov_Init(kConfig) != kFeatureLength) return run;
    if (engine.itf_tov_setClusteringMode(mode) == 1 &&
        engine.itf_tov_setThreadCount(threads) == 1 && loadGallery(engine, g) &&
        engine.itf_tov_runClustering(nullptr) == 1) {
        run.report = report(engine);
        run.f = pairwiseF(g.person, labelsOf(run.report, g.person.size()));
    }
    engine.itf_tov_Release();
    return run;
}

// pinned: the report's digest, the same on every platform (the solvers' sums
// have fixed orders).
const struct {
    GalleryModel model;
    std::size_t faces;
    std::uint64_t seed;
    std::uint64_t pinned;
} kGalleries[] = {
    {GalleryModel::Separated, 600, 31, 0xae1a7f5c798e1e1bull},
    {GalleryModel::Dense, 600, 32, 0xfa86c04c13d899b6ull},
    {GalleryModel::Dense, 257, 33, 0x0edcde0f42fae162ull},
};

TEST(FastMode, PinnedClustersForAnyThreadCount) {
    for (std::size_t i = 0; i < sizeof kGalleries / sizeof kGalleries[0]; ++i) {
        const SyntheticGallery g =
            syntheticGallery(kGalleries[i].faces, kGalleries[i].model, kGalleries[i].seed);
        const Outcome first = cluster(g, FaceRecognition::kModeFast, 1);
        ASSERT_FALSE(first.report.empty()) << "gallery " << i;
        EXPECT_EQ(digest(first.report), kGalleries[i].pinned)
            << "gallery " << i << std::hex << " digest 0x" << digest(first.report);
        for (int threads : {1, 2, 4}) {
            EXPECT_TRUE(cluster(g, FaceRecognition::kModeFast, threads).report == first.report)
                << "gallery " << i << ", " << threads << " threads";
        }
    }
}

TEST(FastMode, AsGoodAsTheExactModeAgainstTheTruth) {
    for (std::uint64_t seed : {1, 2, 3}) {
        const SyntheticGallery g = syntheticGallery(kQualityFaces, GalleryModel::Separated, seed);
        const Outcome exact = cluster(g, FaceRecognition::kModeExact, 4);
        const Outcome fast = cluster(g, FaceRecognition::kModeFast, 4);
        ASSERT_FALSE(fast.report.empty()) << "seed " << seed;
        EXPECT_GE(fast.f, exact.f - kSeparatedMargin)
            << "separated, seed " << seed << ": exact " << exact.f << ", fast " << fast.f;
    }
    double exact = 0.0;
    double fast = 0.0;
    const std::uint64_t denseSeeds[] = {1, 2, 3, 4, 5, 6};
    for (std::uint64_t seed : denseSeeds) {
        const SyntheticGallery g = syntheticGallery(kQualityFaces, GalleryModel::Dense, seed);
        exact += cluster(g, FaceRecognition::kModeExact, 4).f;
        fast += cluster(g, FaceRecognition::kModeFast, 4).f;
    }
    const double count = static_cast<double>(sizeof denseSeeds / sizeof denseSeeds[0]);
    EXPECT_GE(fast / count, exact / count - kDenseMeanMargin)
        << "dense: exact " << exact / count << ", fast " << fast / count;
}

// Tight persons that the kernel keeps wholly apart, their faces interleaved:
// the normalised kernel's value 1 once per person, which Lanczos from one
// start vector does not resolve (in the second pass, where every person is a
// block of ones, it stalled until its 1,000 restarts ran out). The fast mode
// solves such a kernel person by person and reports what the exact mode
// reports, on any thread count.
TEST(FastMode, PersonsKeptApartAsInTheExactMode) {
    const SyntheticGallery g = interleavedGallery(240, 40, 0.25f / 16.0f, 34);
    const Outcome exact = cluster(g, FaceRecognition::kModeExact, 1);
    ASSERT_FALSE(exact.report.empty());
    EXPECT_EQ(exact.f, 1.0);
    for (int threads : {1, 2, 4}) {
        EXPECT_TRUE(cluster(g, FaceRecognition::kModeFast, threads).report == exact.report)
            << threads << " threads";
    }
}

}  // namespace

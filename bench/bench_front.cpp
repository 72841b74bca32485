// The fronts' checks before a request: the rules over a batch of new faces
// and a result handed back, and a batch too large for memory, which the
// engine's estimate refuses before any face is loaded (a load of 100,000
// faces alone took about 98 s when the refusal came after it).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench/galleryFeatures.h"
#include "common/AddressSpaceLimit.h"
#include "front/EngineFront.h"
#include "front/clusterRules.h"

namespace {

// A result-like list over `faces` faces of ids from `firstId`: persons of 10
// faces, their first face the representative.
std::vector<fcfront::Cluster> handedBack(std::size_t faces, int firstId,
                                         const std::vector<float>& features) {
    std::vector<fcfront::Cluster> list;
    for (std::size_t i = 0; i < faces; ++i) {
        if (i % benchgallery::kPersonSize == 0) {
            fcfront::Cluster c;
            c.id = static_cast<int>(list.size());
            c.representativeId = firstId + static_cast<int>(i);
            c.feature.assign(
                features.begin() + static_cast<std::ptrdiff_t>(i) * fcfront::kFeatureLength,
                features.begin() + static_cast<std::ptrdiff_t>(i + 1) * fcfront::kFeatureLength);
            list.push_back(std::move(c));
        }
        list.back().members.push_back(firstId + static_cast<int>(i));
    }
    return list;
}

// Arg: new faces; as many faces again are handed back in clusters.
void BM_CheckRequest(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> features = benchgallery::galleryFeatures(2 * n, 1);
    std::vector<int> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<int>(i));
    const std::vector<fcfront::Cluster> existing = handedBack(n, static_cast<int>(n), features);
    const std::vector<fcfront::ClusterView> views = fcfront::viewsOf(existing);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fcfront::checkRequest(features.data(), n, ids.data(), views));
    }
    state.counters["faces"] = static_cast<double>(2 * n);
}
BENCHMARK(BM_CheckRequest)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Arg: faces of a batch that cannot fit; the whole cluster() call, checks
// included, until it throws.
void BM_RefusedUpFront(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> features = benchgallery::galleryFeatures(n, 2);
    std::vector<int> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<int>(i));
    fcfront::EngineFront front;
    // 256 MB above what is mapped: the estimate refuses on any machine.
    const AddressSpaceLimit limit(256ull << 20);
    if (!limit.set()) {
        state.SkipWithError("the address space cannot be limited");
        return;
    }
    std::size_t refused = 0;
    for (auto _ : state) {
        try {
            front.cluster(features.data(), n, ids.data(), {});
        } catch (const fcfront::FrontError& e) {
            refused += e.kind() == fcfront::ErrorKind::OutOfMemory;
        }
    }
    if (refused != static_cast<std::size_t>(state.iterations())) state.SkipWithError("accepted");
}
BENCHMARK(BM_RefusedUpFront)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

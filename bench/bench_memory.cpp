// Peak memory of one whole request against the engine's own estimate of its
// working set. Each size runs in a forked child, so that nothing an earlier
// size left in the allocator counts: the child loads the faces, reads VmRSS,
// runs the request and reads VmHWM; the peak is their difference.
//
//   bench_memory [benchmark flags] [--sizes=1000,2000,3000,4000,5000]
//
// Without --sizes one small gallery is measured (the short ctest run).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/procStatus.h"
#include "engine/FaceRecognition.h"
#include "galleryFeatures.h"
#include "system/requestMemory.h"

namespace {

constexpr long kShortRunSize = 300;

struct Measured {
    unsigned long long estimate = 0;
    unsigned long long peak = 0;
    int result = 0;
};

// In the child: one request over n gallery faces with the stand-in model.
Measured measureRequest(std::size_t n) {
    Measured m;
    std::vector<float> features = benchgallery::galleryFeatures(n, 41);
    FaceRecognition engine;
    char config[] = "standin-v1";
    if (engine.itf_tov_Init(config) != benchgallery::kFeatureLength) return m;
    for (std::size_t i = 0; i < n; ++i)
        engine.itf_tov_loadFaceFeature(&features[i * benchgallery::kFeatureLength],
                                       static_cast<int>(i));
    std::size_t estimate = 0;
    requestWorkingSet(n, EigenSolver::Jacobi, 0, 0, &estimate);
    m.estimate = estimate;
    const unsigned long long before = procStatusBytes("VmRSS");
    m.result = engine.itf_tov_runClustering(nullptr);
    const unsigned long long peak = procStatusBytes("VmHWM");
    m.peak = peak > before ? peak - before : 0;
    engine.itf_tov_Release();
    return m;
}

// Runs measureRequest(n) in a fresh child and reads its figures back.
bool measureInChild(std::size_t n, Measured& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(fds[0]);
        const Measured m = measureRequest(n);
        const bool written = write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    const bool read_ = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return read_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RequestPeakMemory(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Measured m;
    for (auto _ : state) {
        if (!measureInChild(n, m) || m.result != 1) {
            state.SkipWithError("the request failed in the child");
            return;
        }
    }
    state.counters["faces"] = static_cast<double>(n);
    state.counters["estimate_MB"] = static_cast<double>(m.estimate) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(m.peak) / 1e6;
    state.counters["peak_per_estimate"] =
        static_cast<double>(m.peak) / static_cast<double>(m.estimate);
}

// The sizes of --sizes=a,b,c, removed from argv; empty without it.
std::vector<long> takeSizes(int& argc, char** argv) {
    std::vector<long> sizes;
    const std::string flag = "--sizes=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, flag.size(), flag) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        const char* p = argv[i] + flag.size();
        while (*p != '\0') {
            char* end = nullptr;
            const long size = std::strtol(p, &end, 10);
            if (end == p || size <= 0) break;
            sizes.push_back(size);
            p = *end == ',' ? end + 1 : end;
        }
    }
    argc = kept;
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes = takeSizes(argc, argv);
    if (sizes.empty()) sizes.push_back(kShortRunSize);
    benchmark::Initialize(&argc, argv);
    for (long n : sizes)
        benchmark::RegisterBenchmark("BM_RequestPeakMemory", BM_RequestPeakMemory)
            ->Arg(n)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Speed of the stand-in model's matching (one pair, and all pairs of a
// gallery as the kernel needs them) and of a whole extraction through the
// engine: frame conversion, descriptor and copy. Where the face network is
// built: its convolution shapes with packed and unpacked filters, its forward
// pass per face on each instruction path, on one core and on 4 threads, and
// its whole extraction through the model library.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/FaceRecognition.h"
#include "engine/yuv420.h"
#include "model/NXFM.h"
#include "model/syntheticFaces.h"
#include "tools/prng.h"
#if defined(FC_BENCH_FACENET)
#include <memory>
#include <thread>

#include "model/facenet/faceInput.h"
#include "model/facenet/landmarkNet.h"
#include "model/facenet/layers.h"
#include "model/facenet/recognitionNet.h"
#endif

namespace {

char kConfig[] = "standin-v1";

// n unit-length-ish features with a common component, so scores spread.
std::vector<std::vector<float>> features(std::size_t n) {
    SplitMix64 prng(5);
    std::vector<float> common(256);
    for (float& v : common) v = prng.uniform(-1.0f, 1.0f);
    std::vector<std::vector<float>> out(n, std::vector<float>(256));
    for (auto& f : out)
        for (int k = 0; k < 256; ++k) f[k] = 0.0625f * (common[k] + prng.uniform(-1.0f, 1.0f));
    return out;
}

struct Model {
    Model() { model.NX_FM_Init("standin-v1"); }
    ~Model() { model.NX_FM_ReleaseAll(); }
    NXFM model{};
};

void BM_MatchingPair(benchmark::State& state) {
    Model m;
    auto f = features(2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.model.NX_FM_Feature_Matching(f[0].data(), f[1].data()));
    }
    state.counters["matches/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchingPair);

// The N(N-1)/2 calls of one similarity kernel.
void BM_MatchingAllPairs(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Model m;
    auto f = features(n);
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                sum += m.model.NX_FM_Feature_Matching(f[i].data(), f[j].data());
        benchmark::DoNotOptimize(sum);
    }
    const double pairs = static_cast<double>(n * (n - 1) / 2);
    state.counters["pairs"] = pairs;
    state.counters["matches/s"] = benchmark::Counter(
        pairs * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchingAllPairs)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// Frame sizes and a face of about a third of the frame's width.
constexpr int kFrames[][2] = {{320, 240}, {640, 480}, {1280, 720}};

void BM_Extraction(benchmark::State& state) {
    const int w = kFrames[state.range(0)][0];
    const int h = kFrames[state.range(0)][1];
    std::vector<unsigned char> frame =
        synthetic::greyFrame(synthetic::drawLuma(w, h, synthetic::person(0, w, h)), w, h);
    const itf_tov_faceroi face{w / 3, h / 4, w / 3, h / 2};
    FaceRecognition engine;
    engine.itf_tov_Init(kConfig);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.itf_tov_extractFeature(frame.data(), 1, w, h, face));
    }
    engine.itf_tov_Release();
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
    state.counters["pixels"] = static_cast<double>(w) * h;
}
BENCHMARK(BM_Extraction)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The conversion alone, the part of an extraction that grows with the frame.
void BM_FrameConversion(benchmark::State& state) {
    const int w = kFrames[state.range(0)][0];
    const int h = kFrames[state.range(0)][1];
    std::vector<unsigned char> frame =
        synthetic::greyFrame(synthetic::drawLuma(w, h, synthetic::person(1, w, h)), w, h);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<unsigned char> b(n), g(n), r(n);
    for (auto _ : state) {
        yuv420_to_bgr(frame.data(), b.data(), g.data(), r.data(), w, h);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_FrameConversion)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

#if defined(FC_BENCH_FACENET)

const facenet::RecognitionNet& recogniser() {
    static const auto net = std::make_unique<facenet::RecognitionNet>(
        facenet::loadWeights(FC_BENCH_FACENET_WEIGHTS, facenet::kRecognitionStem,
                             facenet::recognitionArchitecture(), {}));
    return *net;
}

// A drawn face in colour, cropped as extraction crops it.
std::vector<float> faceInput() {
    const int w = 320, h = 240;
    const std::vector<unsigned char> luma = synthetic::drawLuma(w, h, synthetic::person(2, w, h));
    std::vector<unsigned char> b(luma), g(luma), r(luma);
    for (std::size_t i = 0; i < luma.size(); ++i)
        r[i] = static_cast<unsigned char>(luma[i] / 2 + 100);
    return facenet::squareCrop(facenet::Planes{b.data(), g.data(), r.data(), w, h},
                               facenet::PixelBox{90, 40, 250, 220});
}

// The path range(0) asks for (1 SSE2, 2 AVX2) and a pool of range(1) lanes
// (none for one); false, the benchmark skipped, when the processor lacks it.
bool pathAndPool(benchmark::State& state, facenet::Simd& path,
                 std::unique_ptr<facenet::WorkerPool>& pool) {
    path = static_cast<facenet::Simd>(state.range(0));
    if (!facenet::simdAvailable(path)) {
        state.SkipWithError("this processor lacks the path");
        return false;
    }
    const int threads = static_cast<int>(state.range(1));
    if (threads > 1) pool = std::make_unique<facenet::WorkerPool>(threads);
    return true;
}

// The path's name and the faces per second of a benchmark that ran one face
// an iteration.
void reportFaces(benchmark::State& state, facenet::Simd path) {
    state.SetLabel(path == facenet::Simd::kAvx2   ? "avx2"
                   : path == facenet::Simd::kSse2 ? "sse2"
                                                  : "scalar");
    state.counters["faces/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One face's forward pass: range(0) the path (1 SSE2, 2 AVX2), range(1) the threads.
void BM_FacenetForward(benchmark::State& state) {
    facenet::Simd path;
    std::unique_ptr<facenet::WorkerPool> pool;
    if (!pathAndPool(state, path, pool)) return;
    const std::vector<float> input = faceInput();
    const facenet::Compute compute{path, pool.get()};
    for (auto _ : state) benchmark::DoNotOptimize(recogniser().describe(compute, input));
    reportFaces(state, path);
}
BENCHMARK(BM_FacenetForward)
    ->ArgsProduct({{1, 2}, {1, 4}})
    ->ArgNames({"path", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const facenet::LandmarkNet& landmarkNet() {
    static const auto net = std::make_unique<facenet::LandmarkNet>(
        facenet::loadWeights(FC_BENCH_FACENET_WEIGHTS, facenet::kLandmarkStem,
                             facenet::LandmarkNet::architecture(), {}));
    return *net;
}

// One face's landmark step: the 112 x 112 input of a rectangle and the
// landmark network (51.6 M multiply-adds); range(0) the path, range(1) the
// threads.
void BM_FacenetLandmarks(benchmark::State& state) {
    facenet::Simd path;
    std::unique_ptr<facenet::WorkerPool> pool;
    if (!pathAndPool(state, path, pool)) return;
    const int w = 320, h = 240;
    const std::vector<unsigned char> luma = synthetic::drawLuma(w, h, synthetic::person(2, w, h));
    std::vector<unsigned char> b(luma), g(luma), r(luma);
    const facenet::Planes planes{b.data(), g.data(), r.data(), w, h};
    const facenet::Compute compute{path, pool.get()};
    for (auto _ : state) {
        const facenet::FeatureMap input =
            facenet::squareInput(planes, {90, 40, 160, 180}, facenet::kLandmarkInputSize);
        benchmark::DoNotOptimize(landmarkNet().forward(compute, input));
    }
    reportFaces(state, path);
}
BENCHMARK(BM_FacenetLandmarks)
    ->ArgsProduct({{1, 2}, {1, 4}})
    ->ArgNames({"path", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The recogniser's convolution shapes, one core, AVX2 (else the best path):
// range(0) the shape, range(1) 1 for filters packed at load time, 0 for the
// manifest's order. As in a forward pass, where each layer's filters were
// last read a whole pass ago, the runs cycle through copies of the filters
// larger together than the caches.
void BM_FacenetConv(benchmark::State& state) {
    struct Shape {
        int size, kernel, cin, cout, stride;
        facenet::Padding padding;
    };
    static const Shape shapes[] = {
        {35, 3, 32, 32, 1, facenet::Padding::kSame},    // the 32-channel blocks
        {17, 3, 64, 64, 1, facenet::Padding::kSame},    // the 64-channel blocks
        {8, 3, 128, 128, 1, facenet::Padding::kSame},   // the 128-channel blocks
        {3, 3, 256, 256, 1, facenet::Padding::kSame},   // the 256-channel blocks: 9 pixels
        {3, 3, 256, 256, 2, facenet::Padding::kValid},  // the last down block: 1 pixel
    };
    const Shape& sh = shapes[state.range(0)];
    const bool packed = state.range(1) != 0;
    SplitMix64 prng(11);
    facenet::FeatureMap in(sh.size, sh.size, sh.cin);
    for (float& v : in.values) v = prng.uniform(-1.0f, 1.0f);
    facenet::Tensor filters{{sh.kernel, sh.kernel, sh.cin, sh.cout}, {}};
    filters.values.resize(static_cast<std::size_t>(sh.kernel) * sh.kernel * sh.cin * sh.cout);
    constexpr std::size_t kColdBytes = 64u << 20;
    const std::size_t copies =
        std::min<std::size_t>(64, kColdBytes / (filters.values.size() * sizeof(float)) + 1);
    std::vector<facenet::Tensor> plain(copies, filters);
    std::vector<facenet::PackedFilters> packs;
    for (facenet::Tensor& t : plain) {
        for (float& v : t.values) v = prng.uniform(-0.1f, 0.1f);
        if (packed) packs.push_back(facenet::packFilters(t));
    }
    if (packed) plain.clear();
    const facenet::Tensor bias{{sh.cout}, std::vector<float>(sh.cout, 0.01f)};
    const facenet::Compute compute{facenet::bestSimd(), nullptr};
    std::size_t next = 0;
    for (auto _ : state) {
        const std::size_t k = next++ % copies;
        benchmark::DoNotOptimize(
            packed ? facenet::conv2d(compute, in, packs[k], &bias, sh.stride, sh.padding)
                   : facenet::conv2d(compute, in, plain[k], &bias, sh.stride, sh.padding));
    }
    const int out = facenet::outputSize(sh.size, sh.kernel, sh.stride, sh.padding);
    const double macs = static_cast<double>(out) * out * sh.cout * sh.kernel * sh.kernel * sh.cin;
    state.counters["GMAC/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * macs * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FacenetConv)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"shape", "packed"})
    ->Unit(benchmark::kMicrosecond);

// A batch of 4 faces on 4 threads, one face per thread on one core each
// (the network is shared; a pass writes nothing of it): the throughput a
// caller gets from 4 model objects. Time per batch; faces/s counts faces.
void BM_FacenetBatch(benchmark::State& state) {
    constexpr int kFaces = 4;
    const std::vector<float> input = faceInput();
    const facenet::RecognitionNet& net = recogniser();
    const facenet::Compute compute{facenet::bestSimd(), nullptr};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kFaces; ++i)
            threads.emplace_back([&] { benchmark::DoNotOptimize(net.describe(compute, input)); });
        for (std::thread& t : threads) t.join();
    }
    state.counters["faces/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFaces,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FacenetBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole extraction through the model library: landmarks, aligned crop and
// forward pass, the text's threads (range(0)).
void BM_FacenetExtraction(benchmark::State& state) {
    const int w = 640, h = 480;
    const std::vector<unsigned char> luma = synthetic::drawLuma(w, h, synthetic::person(3, w, h));
    std::vector<unsigned char> b(luma), g(luma), r(luma);
    NXFM model{};
    const std::string text =
        "facenet-v1 model=" FC_BENCH_FACENET_WEIGHTS " threads=" + std::to_string(state.range(0));
    if (model.NX_FM_Init(text.c_str()) != 0) {
        state.SkipWithError("the face network did not initialise");
        model.NX_FM_ReleaseAll();
        return;
    }
    std::vector<float> out(256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.NX_FM_Feature_Extraction(
            nullptr, b.data(), g.data(), r.data(), w, h, FaceRect{200, 100, 440, 400}, out.data()));
    }
    model.NX_FM_ReleaseAll();
    state.counters["faces/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FacenetExtraction)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();

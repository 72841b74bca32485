// The face network behind the model interface: the text, the weight folder
// (checked against the checksums pinned at build time), the extraction.

#include "model/facenet/facenetModel.h"

#include <dlfcn.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "facenetLock.h"
#include "model/facenet/faceInput.h"
#include "model/modelStatus.h"
#include "model/standin.h"

namespace facenet {

const char kFacenetConfigName[] = "facenet-v1";

namespace {

constexpr int kMaxThreads = 64;  // threads= above this is refused

bool parseThreads(std::string_view value, int& threads) {
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, threads);
    return !value.empty() && ec == std::errc() && ptr == end && threads >= 1 &&
           threads <= kMaxThreads;
}

bool parseSimd(std::string_view value, Simd& simd) {
    if (value == "scalar")
        simd = Simd::kScalar;
    else if (value == "sse2")
        simd = Simd::kSse2;
    else if (value == "avx2")
        simd = Simd::kAvx2;
    else
        return false;
    return true;
}

// The widest path at most `wanted` that this processor runs.
Simd narrowed(Simd wanted) {
    if (wanted == Simd::kAvx2 && !simdAvailable(Simd::kAvx2)) wanted = Simd::kSse2;
    if (wanted == Simd::kSse2 && !simdAvailable(Simd::kSse2)) wanted = Simd::kScalar;
    return wanted;
}

int statusOf(WeightsFault fault) {
    switch (fault) {
        case WeightsFault::kMissingFolder:
            return model::kNoWeightFolder;
        case WeightsFault::kMissingFile:
            return model::kNoWeightFile;
        case WeightsFault::kShardSize:
            return model::kShardSize;
        case WeightsFault::kMalformed:
            return model::kBadManifest;
        case WeightsFault::kArchitecture:
            return model::kWrongArchitecture;
        case WeightsFault::kChecksum:
            return model::kChecksumMismatch;
    }
    return model::kBadManifest;
}

Checksums pinnedChecksums() {
    Checksums sums;
    for (const auto& entry : kPinnedWeightFiles) sums[entry[0]] = entry[1];
    return sums;
}

}  // namespace

bool isFacenetConfig(const char* text) {
    if (text == nullptr) return false;
    const std::string_view all(text);
    return all.substr(0, all.find(' ')) == kFacenetConfigName;
}

bool parseFacenetConfig(const char* text, FacenetConfig& config) {
    if (!isFacenetConfig(text)) return false;
    const std::string_view all(text);
    const std::size_t space = all.find(' ');
    std::vector<std::string_view> words;
    if (space != std::string_view::npos && !model::splitWords(all.substr(space), words))
        return false;
    bool seenModel = false, seenThreads = false, seenSimd = false;
    for (const std::string_view word : words) {
        const model::WordResult score = model::takeScoreWord(word, config.map);
        if (score == model::WordResult::kBad) return false;
        if (score == model::WordResult::kTaken) continue;
        const std::size_t eq = word.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view key = word.substr(0, eq);
        const std::string_view value = word.substr(eq + 1);
        bool ok = false;
        if (key == "model" && !seenModel) {
            ok = seenModel = !value.empty();
            config.folder = std::string(value);
        } else if (key == "threads" && !seenThreads) {
            ok = seenThreads = parseThreads(value, config.threads);
        } else if (key == "simd" && !seenSimd) {
            ok = seenSimd = parseSimd(value, config.simd);
        }
        if (!ok) return false;
    }
    if (!config.map.mapped) {
        config.map.mapped = true;
        config.map.a = kDefaultMapA;
        config.map.b = kDefaultMapB;
    }
    return config.map.a > 0.0;
}

std::string defaultWeightFolder() {
    // The installed layout: <prefix>/lib/libtovNXFM.so and
    // <prefix>/share/fcengine/facenet (lib may be lib64 or a multiarch
    // folder, so the share folder is looked for upwards). The build tree's
    // weights serve only the build tree's library, so that an installed one
    // never depends on the tree it was built in.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultWeightFolder), &info) == 0 ||
        info.dli_fname == nullptr)
        return std::string();
    std::error_code ec;
    const std::filesystem::path library =
        std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec).parent_path();
    std::filesystem::path dir = library;
    for (int up = 0; up < 3 && dir.has_parent_path() && dir != dir.parent_path(); ++up) {
        const std::filesystem::path candidate =
            dir.parent_path() / "share" / "fcengine" / "facenet";
        if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
        dir = dir.parent_path();
    }
    if (library == std::filesystem::weakly_canonical(kBuildLibraryFolder, ec))
        return kBuildWeightFolder;
    return std::string();
}

int facenetInit(const char* text, std::unique_ptr<FacenetState>& state) {
    state.reset();
    FacenetConfig config;
    if (!parseFacenetConfig(text, config)) return model::kBadConfig;
    try {
        const std::string folder = config.folder.empty() ? defaultWeightFolder() : config.folder;
        auto next = std::make_unique<FacenetState>();
        next->map = config.map;
        const Checksums pinned = pinnedChecksums();
        next->landmarks = std::make_unique<LandmarkNet>(
            loadWeights(folder, kLandmarkStem, LandmarkNet::architecture(), pinned));
        next->recogniser = std::make_unique<RecognitionNet>(
            loadWeights(folder, kRecognitionStem, recognitionArchitecture(), pinned));
        if (config.threads > 1) next->pool = std::make_unique<WorkerPool>(config.threads);
        next->compute = Compute{narrowed(config.simd), next->pool.get()};
        state = std::move(next);
        return model::kOk;
    } catch (const WeightsError& e) {
        return statusOf(e.fault());
    } catch (...) {
        // Memory, or a thread that could not be started.
        return model::kNoResources;
    }
}

int facenetExtract(const FacenetState& state, const unsigned char* b, const unsigned char* g,
                   const unsigned char* r, int width, int height, const FaceRect& rect,
                   const KTRZ13PT_KEY_POINT_2D* landmarks, float* out) {
    const int frame = model::checkFrame(b, g, r, width, height, out);
    if (frame != model::kOk) return frame;
    try {
        const std::vector<float> input = faceCrop(state.compute, *state.landmarks,
                                                  Planes{b, g, r, width, height}, rect, landmarks);
        if (input.empty()) return model::kBadRect;
        const std::vector<float> descriptor = state.recogniser->describe(state.compute, input);
        std::memcpy(out, descriptor.data(), sizeof(float) * kDescriptorSize);
        std::memset(out + kDescriptorSize, 0,
                    sizeof(float) * (model::kFeatureLength - kDescriptorSize));
        return model::kOk;
    } catch (...) {
        return model::kNoResources;
    }
}

}  // namespace facenet

// Whole clustering requests over synthetic galleries, stage by stage.
//
//   bench_stages [--sizes 500,1000,2500,5000,10000] [--modes default,fast]
//                [--threads 1,4] [--models separated,dense,interleaved] [--seed N]
//
// Every combination runs in a fresh process (this program started again with
// --run), so that its peak resident memory (VmHWM) is the request's own. One
// line per run: seconds per stage (kernel; per pass leader grouping, spectral
// step = eigendecomposition and k-means, split/merge rounds, pruning; merge
// with existing clusters), the Jacobi's rotations and sweeps per pass, peak
// memory in MB and in bytes per N^2, and the pairwise and BCubed F against
// the truth.
// Exits non-zero when a run fails.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "common/syntheticFaces.h"
#include "common/syntheticGallery.h"
#include "model/NXFM.h"
#include "system/FaceClusteringSystem.h"

namespace {

constexpr int kFeatureLength = 256;
constexpr std::uint64_t kDefaultSeed = 2500;
// The interleaved gallery: 257 persons, noise of 0.25 / 16 per value.
constexpr int kInterleavedPersons = 257;
constexpr float kInterleavedNoise = 0.25f / 16.0f;

struct Settings {
    std::vector<std::string> sizes{"500", "1000", "2500", "5000", "10000"};
    std::vector<std::string> modes{"default", "fast"};
    std::vector<std::string> threads{"1", "4"};
    std::vector<std::string> models{"separated", "dense"};
    std::string seed = std::to_string(kDefaultSeed);
};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) items.push_back(item);
    return items;
}

// Peak resident set of this process in kB, or -1 when /proc does not say.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Cluster of every face after the request (faces are loaded with their
// gallery index as id), -1 for none.
std::vector<int> clusterOfFace(FaceClusteringSystem& system, std::size_t n) {
    std::vector<int> label(n, -1);
    for (const auto& entry : FaceClusteringSystemAccess(system).clusterTable()) {
        if (entry.second.id < 0) continue;
        for (int id : entry.second.members) label[static_cast<std::size_t>(id)] = entry.second.id;
    }
    return label;
}

// The gallery of a model name: "separated" and "dense" are shaped like two
// real models; "interleaved" is the top-k solver's hard case, tight persons
// that the kernel keeps wholly apart.
SyntheticGallery benchGallery(std::size_t n, const std::string& model, std::uint64_t seed) {
    if (model == "interleaved")
        return interleavedGallery(n, kInterleavedPersons, kInterleavedNoise, seed);
    return syntheticGallery(n, model == "dense" ? GalleryModel::Dense : GalleryModel::Separated,
                            seed);
}

// One request in this process; prints its result line.
int runOne(std::size_t n, const std::string& model, const std::string& mode, int threads,
           std::uint64_t seed) {
    SyntheticGallery gallery = benchGallery(n, model, seed);
    NXFM matcher{};
    if (matcher.NX_FM_Init("standin-v1") != 0) {
        std::fprintf(stderr, "the stand-in model refused its configuration\n");
        return 1;
    }
    FaceClusteringSystem system;
    system.init(&matcher);
    system.setThreadCount(threads);
    StageTimes times;
    RequestControl& control = system.requestControl();
    control.solver = mode == "fast" ? EigenSolver::TopK : EigenSolver::Jacobi;
    control.times = &times;
    for (std::size_t i = 0; i < n; ++i)
        system.loadFeatureVector(&gallery.features[i * kFeatureLength], static_cast<int>(i));
    // Only the store's copy stays, as in an application that loaded its faces.
    std::vector<float>().swap(gallery.features);

    const auto start = std::chrono::steady_clock::now();
    system.clusteringFace({});
    const std::chrono::duration<double> total = std::chrono::steady_clock::now() - start;
    const long peakKb = peakResidentKb();
    const std::vector<int> label = clusterOfFace(system, n);
    const double f = pairwiseF(gallery.person, label);
    const double bcubed = synthetic::bcubedF(label, gallery.person);

    const double(&s)[kRequestPasses][kRequestStages] = times.seconds;
    const auto k = static_cast<int>(RequestStage::Kernel);
    const auto g = static_cast<int>(RequestStage::LeaderGrouping);
    const auto e = static_cast<int>(RequestStage::Spectral);
    const auto r = static_cast<int>(RequestStage::SplitMerge);
    const auto p = static_cast<int>(RequestStage::Pruning);
    const auto m = static_cast<int>(RequestStage::ExistingMerge);
    const double squared = static_cast<double>(n) * static_cast<double>(n);
    std::printf(
        "%6zu %-9s %-7s %2d | %7.3f | %6.3f %8.3f %6.3f %6.3f | %6.3f %8.3f %6.3f %6.3f | %6.3f | "
        "%8.3f | %9lld %3d %9lld %3d | %7.1f %5.1f | %.4f %.4f\n",
        n, model.c_str(), mode.c_str(), threads, s[0][k], s[0][g], s[0][e], s[0][r], s[0][p],
        s[1][g], s[1][e], s[1][r], s[1][p], s[0][m], total.count(), times.eigen[0].rotations,
        times.eigen[0].sweeps, times.eigen[1].rotations, times.eigen[1].sweeps,
        static_cast<double>(peakKb) / 1024.0, static_cast<double>(peakKb) * 1024.0 / squared, f,
        bcubed);
    std::fflush(stdout);
    return 0;
}

// Starts this program again for one run and waits for it.
bool runChild(const std::string& size, const std::string& model, const std::string& mode,
              const std::string& threads, const std::string& seed) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const char* args[] = {
            "bench_stages", "--run",         size.c_str(), model.c_str(),
            mode.c_str(),   threads.c_str(), seed.c_str(), static_cast<char*>(nullptr)};
        execv("/proc/self/exe", const_cast<char* const*>(args));
        std::_Exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void printHeader() {
    std::printf(
        "# seconds per stage; pass 1 and pass 2: leader grouping, spectral (eigen + k-means), "
        "split/merge rounds, pruning\n"
        "#  faces model     mode   thr |  kernel | group1 spectral1 split1 prune1 | group2 "
        "spectral2 split2 prune2 |  merge |    total | rotations1 sw1 rotations2 sw2 | peak MB "
        "B/N^2 | pair F BCubed F\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "--run") {
        try {
            return runOne(std::strtoul(args[1].c_str(), nullptr, 10), args[2], args[3],
                          std::atoi(args[4].c_str()), std::strtoull(args[5].c_str(), nullptr, 10));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s faces, %s, %s, %s threads: %s\n", args[1].c_str(),
                         args[2].c_str(), args[3].c_str(), args[4].c_str(), e.what());
            return 1;
        }
    }

    Settings settings;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--sizes") {
            settings.sizes = splitList(value);
        } else if (name == "--modes") {
            settings.modes = splitList(value);
        } else if (name == "--threads") {
            settings.threads = splitList(value);
        } else if (name == "--models") {
            settings.models = splitList(value);
        } else if (name == "--seed") {
            settings.seed = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (args.size() % 2 != 0) {
        std::fprintf(stderr,
                     "usage: bench_stages [--sizes N,...] [--modes default,fast] "
                     "[--threads N,...] [--models separated,dense,interleaved] [--seed N]\n");
        return 2;
    }

    printHeader();
    std::fflush(stdout);
    bool ok = true;
    for (const std::string& size : settings.sizes)
        for (const std::string& model : settings.models)
            for (const std::string& mode : settings.modes)
                for (const std::string& threads : settings.threads)
                    ok = runChild(size, model, mode, threads, settings.seed) && ok;
    return ok ? 0 : 1;
}

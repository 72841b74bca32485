// Uses the installed engine as an application would: creates a FaceRecognition
// and prints its feature length. With --compare it also initialises the model,
// compares two features and prints the score, so that the model library in use
// shows in the output. With --init TEXT it initialises the engine with TEXT
// and prints the result. It prints the path of the libtovNXFM.so the loader
// chose.

#include <link.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/FaceRecognition.h"

namespace {

int printModelLibrary(dl_phdr_info* info, std::size_t, void*) {
    const char* name = info->dlpi_name;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    if (std::strcmp(base, "libtovNXFM.so") == 0) std::printf("model %s\n", name);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    FaceRecognition engine;
    std::printf("dim %d\n", engine.itf_tov_getDim());
    dl_iterate_phdr(printModelLibrary, nullptr);

    if (argc > 1 && std::strcmp(argv[1], "--compare") == 0) {
        char config[] = "";
        const int init = engine.itf_tov_Init(config);
        std::printf("init %d\n", init);
        if (init == 256) {
            std::vector<float> a(256, 0.0f);
            std::vector<float> b(256, 0.0f);
            a[0] = 1.0f;
            std::printf("score %d\n", engine.itf_tov_compareFeature(a.data(), b.data()));
        }
        engine.itf_tov_Release();
    }
    if (argc > 2 && std::strcmp(argv[1], "--init") == 0) {
        std::printf("init %d\n", engine.itf_tov_Init(argv[2]));
        engine.itf_tov_Release();
    }
    return 0;
}

// Uses the installed gallery library: adds two faces of one person to a
// gallery and prints how many persons it holds.

#include <cstdio>
#include <vector>

#include "engine/FaceRecognition.h"
#include "gallery/FaceGallery.h"

int main() {
    FaceRecognition engine;
    char config[] = "standin-v1";
    if (engine.itf_tov_Init(config) != 256) {
        std::printf("init refused\n");
        return 1;
    }
    std::vector<float> a(fcgallery::kFeatureLength, 0.0f);
    std::vector<float> b(fcgallery::kFeatureLength, 0.0f);
    a[0] = 1.0f;
    b[0] = 1.0f;
    b[1] = 0.1f;
    fcgallery::FaceGallery gallery;
    try {
        gallery.addBatch(engine, {{1, a}, {2, b}});
    } catch (const fcgallery::GalleryError& e) {
        std::printf("refused: %s\n", e.what());
        return 1;
    }
    std::printf("gallery faces %zu\n", gallery.faceCount());
    engine.itf_tov_Release();
    return 0;
}

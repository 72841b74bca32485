#ifndef FC_TESTS_GALLERY_GALLERYFIXTURE_H
#define FC_TESTS_GALLERY_GALLERYFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/galleryData.h"
#include "engine/FaceRecognition.h"
#include "gallery/FaceGallery.h"

// An engine on the stand-in model, released at the end.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char config[] = "standin-v1";
        ASSERT_EQ(engine.itf_tov_Init(config), fcgallery::kFeatureLength);
    }
    void TearDown() override { engine.itf_tov_Release(); }

    FaceRecognition engine{};
};

/// An engine initialised with a model text, released at the end.
struct ModelEngine {
    explicit ModelEngine(const char* config) {
        std::string text = config;
        EXPECT_EQ(engine.itf_tov_Init(text.data()), fcgallery::kFeatureLength) << config;
    }
    ~ModelEngine() { engine.itf_tov_Release(); }
    ModelEngine(const ModelEngine&) = delete;
    ModelEngine& operator=(const ModelEngine&) = delete;
    FaceRecognition engine{};
};

#endif  // FC_TESTS_GALLERY_GALLERYFIXTURE_H

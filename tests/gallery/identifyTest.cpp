#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;
using fcgallery::GalleryError;
using fcgallery::kNoPerson;

class Identify : public EngineFixture {};

// Held-out faces of persons the gallery knows (one face of each person of
// three faces or more, the rest added in two batches; three galleries) are
// named right at least 90 % of the time and wrong at most 1 %, on both
// models' shapes.
TEST_F(Identify, NamesHeldOutFacesOfKnownPersons) {
    for (const synthetic::Shape* shape : {&synthetic::kModelA, &synthetic::kModelB}) {
        ModelEngine model(modelConfigOf(*shape));
        FaceRecognition& e = model.engine;
        int right = 0, wrong = 0, asked = 0;
        for (std::uint64_t seed : {31, 32, 33}) {
            const std::vector<synthetic::Face> faces = synthetic::gallery(1000, *shape, seed);
            std::map<int, int> sizes;
            for (const synthetic::Face& f : faces) ++sizes[f.person];
            std::map<int, const synthetic::Face*> heldOut;  // the last face of each person
            for (const synthetic::Face& f : faces)
                if (sizes[f.person] >= 3) heldOut[f.person] = &f;
            std::vector<fcgallery::NewFace> rest;
            for (const synthetic::Face& f : faces)
                if (heldOut.count(f.person) == 0 || heldOut[f.person] != &f)
                    rest.push_back({f.id, f.feature});
            FaceGallery g;
            const std::size_t half = rest.size() / 2;
            g.addBatch(e, std::vector<fcgallery::NewFace>(rest.begin(), rest.begin() + half));
            g.addBatch(e, std::vector<fcgallery::NewFace>(rest.begin() + half, rest.end()));

            // A truth person is known when the gallery person holding most of its
            // faces is mostly its faces.
            std::map<int, std::map<int, int>> held;   // truth -> gallery person -> faces
            std::map<int, std::map<int, int>> holds;  // gallery person -> truth -> faces
            for (const auto& [faceId, person] : g.faceAssignments())
                if (person != kNoPerson) {
                    const int truth = faces[static_cast<std::size_t>(faceId)].person;
                    ++held[truth][person];
                    ++holds[person][truth];
                }
            std::vector<std::vector<float>> queries;
            std::vector<int> expected;
            for (const auto& [truth, face] : heldOut) {
                if (held.count(truth) == 0) continue;  // not known to the gallery
                int best = kNoPerson, most = 0;
                for (const auto& [person, n] : held[truth])
                    if (n > most) {
                        best = person;
                        most = n;
                    }
                int majority = 0;
                for (const auto& [t, n] : holds[best]) majority = std::max(majority, n);
                if (holds[best][truth] < majority) continue;
                queries.push_back(face->feature);
                expected.push_back(best);
            }
            const std::vector<fcgallery::Identification> ids = g.identify(e, queries, 3);
            ASSERT_EQ(ids.size(), queries.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                ++asked;
                if (ids[i].person == expected[i])
                    ++right;
                else if (ids[i].person != kNoPerson)
                    ++wrong;
                ASSERT_LE(ids[i].best.size(), 3u);
                for (std::size_t j = 1; j < ids[i].best.size(); ++j)
                    EXPECT_GE(ids[i].best[j - 1].score, ids[i].best[j].score);
            }
            std::printf("%s, seed %d: threshold %d\n", shape->name, static_cast<int>(seed),
                        g.identifyThreshold(e));
        }
        std::printf("%s: %d held-out faces of known persons, %d named right, %d wrong\n",
                    shape->name, asked, right, wrong);
        EXPECT_GE(right * 100, asked * 90) << shape->name;
        EXPECT_LE(wrong * 100, asked) << shape->name;
    }
}

}  // namespace

namespace {

// Refusals leave nothing half done; an empty gallery names no one; a face of
// the gallery is identified by id.
TEST_F(Identify, RefusesBadQueriesAndHandlesAnEmptyGallery) {
    const std::vector<synthetic::Face> faces = synthetic::gallery(120, 41);
    FaceGallery empty;
    const std::vector<fcgallery::Identification> none =
        empty.identify(engine, {faces[0].feature}, 2);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].best.empty());
    EXPECT_EQ(none[0].person, kNoPerson);
    EXPECT_EQ(none[0].threshold, fcgallery::kFallbackBar);

    FaceGallery g;
    g.addBatch(engine, asBatch(faces, 0, faces.size()));
    std::vector<float> nan(fcgallery::kFeatureLength, 0.1f);
    nan[3] = std::nanf("");
    const struct {
        std::vector<std::vector<float>> features;
        int k;
        const char* message;
    } cases[] = {
        {{faces[0].feature}, 0, "at least one person"},
        {{faces[0].feature, std::vector<float>(7, 0.1f)}, 1, "feature 2"},
        {{nan}, 1, "finite values"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        try {
            g.identify(engine, cases[i].features, cases[i].k);
            ADD_FAILURE() << "case " << i << ": accepted";
        } catch (const GalleryError& e) {
            EXPECT_NE(std::string(e.what()).find(cases[i].message), std::string::npos)
                << "case " << i << ": " << e.what();
        }
    }
    EXPECT_THROW(g.identifyFace(engine, 99999, 1), GalleryError);
    FaceRecognition notReady{};
    EXPECT_THROW(g.identify(notReady, {faces[0].feature}, 1), GalleryError);

    // A clustered face names its own person first, as identify() of its feature.
    for (const auto& [faceId, person] : g.faceAssignments()) {
        if (person == kNoPerson) continue;
        const fcgallery::Identification byId = g.identifyFace(engine, faceId, 5);
        const fcgallery::Identification byFeature = g.identify(engine, {g.feature(faceId)}, 5)[0];
        ASSERT_FALSE(byId.best.empty());
        EXPECT_EQ(byId.best[0].person, person) << "face " << faceId;
        EXPECT_EQ(byId.best.size(), byFeature.best.size());
        EXPECT_EQ(byId.person, byFeature.person);
        break;
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;

class Fusion : public EngineFixture {};

// A saved gallery whose persons 0 and 1 hold faces of one true person, as an
// earlier batch may leave them: the next batch's request fuses them.
std::string twoHalves(const std::vector<synthetic::Face>& faces, const std::string& label0,
                      const std::string& label1) {
    // std::to_string keeps six decimals, so the features in the text are rounded. The tests here
    // compare ids, labels and counts, which do not need the exact bits.
    const auto floats = [](const std::vector<float>& v) {
        std::string s = "[";
        for (std::size_t j = 0; j < v.size(); ++j) s += (j ? "," : "") + std::to_string(v[j]);
        return s + "]";
    };
    std::string text =
        "{\"format\": \"fc-gallery\", \"version\": 1, \"nextPerson\": 2, \"faces\": [";
    // Reads faces 0 to 11 without a check, so the caller must first make sure there are that many.
    for (std::size_t i = 0; i < 12; ++i)
        text += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(faces[i].id) +
                ", \"feature\": " + floats(faces[i].feature) + "}";
    text += "], \"persons\": [";
    for (std::size_t p = 0; p < 2; ++p) {
        std::vector<float> sum(fcgallery::kFeatureLength, 0.0f);
        std::string members;
        // Person p holds faces 6p to 6p + 5, so person 1 gets 6 to 11. Its sum adds up their
        // unrounded features and is rounded only when written.
        for (std::size_t i = 6u * p; i < 6u * p + 6; ++i) {
            for (int j = 0; j < fcgallery::kFeatureLength; ++j) sum[j] += faces[i].feature[j];
            members += (members.empty() ? "" : ",") + std::to_string(faces[i].id);
        }
        const std::string& label = p == 0 ? label0 : label1;
        // An unnamed person gets no label key at all. A label is inserted unescaped, so it must
        // contain no quote or backslash.
        text += (p ? "," : "") + std::string("{\"id\": ") + std::to_string(p) + ", \"members\": [" +
                members + "], \"sum\": " + floats(sum) +
                (label.empty() ? "" : ", \"label\": \"" + label + "\"") + "}";
    }
    return text + "], \"apart\": [], \"aliases\": []}";
}

// The largest person of a synthetic gallery.
std::vector<synthetic::Face> largestPerson() {
    const std::vector<synthetic::Face> all = synthetic::gallery(400, 21);
    std::map<int, std::vector<synthetic::Face>> byPerson;
    for (const synthetic::Face& f : all) byPerson[f.person].push_back(f);
    std::vector<synthetic::Face> one;
    // The comparison is strict, so of two equally large persons the one with the lower number is
    // kept.
    for (const auto& [p, faces] : byPerson)
        if (faces.size() > one.size()) one = faces;
    return one;
}

TEST_F(Fusion, LabelledPersonSurvivesAndTwoLabelsAreKeptApart) {
    // 12 faces held, 4 new.
    const std::vector<synthetic::Face> one = largestPerson();
    // 12 faces for twoHalves plus 4 for the batch. The check is fatal because the code below
    // indexes up to one[15].
    ASSERT_GE(one.size(), 16u);
    std::vector<fcgallery::NewFace> batch;
    for (std::size_t i = 12; i < 16; ++i) batch.push_back({one[i].id, one[i].feature});

    const struct {
        const char* label0;
        const char* label1;
        int survivor;  // -1: both kept, reported
        const char* label;
    } cases[] = {
        {"", "", 0, ""},        // equal overlap: the lower id survives
        {"", "Bob", 1, "Bob"},  // the labelled one survives with its label
        {"Ann", "", 0, "Ann"},
        {"Ann", "Bob", -1, ""},  // both named: not fused, reported
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        FaceGallery g =
            FaceGallery::fromJson(twoHalves(one, cases[i].label0, cases[i].label1), "t");
        const fcgallery::RequestReport r = g.addBatch(engine, batch);
        if (cases[i].survivor >= 0) {
            // The ids are 0 and 1, so this gives the other one: survivor 1 means 0 is gone.
            const int gone = 1 - cases[i].survivor;
            ASSERT_EQ(r.fusions.size(), 1u) << "case " << i;
            EXPECT_EQ(r.fusions[0].absorbed, gone) << "case " << i;
            EXPECT_EQ(r.fusions[0].survivor, cases[i].survivor) << "case " << i;
            // The absorbed id stays usable and leads to the survivor.
            EXPECT_EQ(g.resolve(gone), cases[i].survivor) << "case " << i;
            EXPECT_EQ(g.person(cases[i].survivor).faces.size(), 16u) << "case " << i;
            EXPECT_EQ(g.person(cases[i].survivor).label, cases[i].label) << "case " << i;
            EXPECT_TRUE(r.conflicts.empty()) << "case " << i;
        } else {
            EXPECT_TRUE(r.fusions.empty()) << "case " << i;
            ASSERT_EQ(r.conflicts.size(), 1u) << "case " << i;
            EXPECT_EQ(r.conflicts[0].first, 0) << "case " << i;
            EXPECT_EQ(r.conflicts[0].second, 1) << "case " << i;
            EXPECT_EQ(g.person(0).label, "Ann") << "case " << i;
            EXPECT_EQ(g.person(1).label, "Bob") << "case " << i;
            // Which person receives the new faces is left open; only the total is fixed, 12 held
            // plus 4 new.
            EXPECT_EQ(g.person(0).faces.size() + g.person(1).faces.size(), 16u) << "case " << i;
        }
    }
}

// A person the engine fuses into another brings its faces in their order, as
// one block; a face the user pinned to it stays, and so does the person.
TEST_F(Fusion, AFusedPersonsFacesFollowInOrderAndAPinnedFaceStays) {
    const std::vector<synthetic::Face> one = largestPerson();
    ASSERT_GE(one.size(), 16u);
    std::vector<fcgallery::NewFace> batch;
    for (std::size_t i = 12; i < 16; ++i) batch.push_back({one[i].id, one[i].feature});
    for (bool pinned : {false, true}) {
        FaceGallery g = FaceGallery::fromJson(twoHalves(one, "", ""), "t");
        if (pinned) g.moveFace(one[7].id, 1);  // already there: pinned in place
        const fcgallery::RequestReport r = g.addBatch(engine, batch);
        std::vector<int> moving;  // person 1's faces that go to person 0
        for (std::size_t i = 6; i < 12; ++i)
            if (!pinned || i != 7) moving.push_back(one[i].id);
        const std::vector<int> faces = g.person(0).faces;
        ASSERT_EQ(faces.size(), 4 + 6 + moving.size()) << "pinned " << pinned;
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(faces[i], one[i].id) << "pinned " << pinned;
        const auto block = std::search(faces.begin(), faces.end(), moving.begin(), moving.end());
        EXPECT_NE(block, faces.end()) << "pinned " << pinned;
        // Only faces that left a person that stays changed person; a person
        // fused whole takes its faces along (the fusion is reported).
        EXPECT_EQ(r.movedFaces, pinned ? static_cast<int>(moving.size()) : 0)
            << "pinned " << pinned;
        if (pinned) {
            EXPECT_TRUE(r.fusions.empty());
            EXPECT_EQ(g.person(1).faces, std::vector<int>{one[7].id});
        } else {
            ASSERT_EQ(r.fusions.size(), 1u);
            EXPECT_EQ(g.resolve(1), 0);
        }
    }
}

}  // namespace

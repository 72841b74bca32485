// Where a face came from (its photo and rectangle): kept by a batch, saved
// and loaded with the gallery, refused when half given.

#include <gtest/gtest.h>

#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;
using fcgallery::FaceSource;
using fcgallery::GalleryError;

// Sends face sources through a gallery by both ways in, the batch and the JSON text, using twelve
// synthetic faces and the engine of the base fixture. The first test runs the same checks on a
// gallery in memory and on its copy read back from JSON. The second expects a GalleryError for bad
// sources, first in a batch, then in edited text of a good gallery.
class FaceSources : public EngineFixture {
protected:
    std::vector<synthetic::Face> faces = synthetic::gallery(12, 5);
};

TEST_F(FaceSources, KeptThroughABatchASaveAndALoad) {
    FaceGallery g;
    std::vector<fcgallery::NewFace> batch = asBatch(faces, 0, faces.size());
    // Only faces 0 and 3 get a source; the others keep the default with its empty photo, which the
    // check on face 1 relies on. Accents, a space and quotes must survive the escaping in JSON.
    batch[0].source = {"photos/été 1.jpg", 10, 20, 80, 81};
    batch[3].source = {"/abs/b \"q\".png", -4, 0, 50, 50};  // a face cut by the border
    g.addBatch(engine, batch);
    const FaceGallery back = FaceGallery::fromJson(g.toJson(), "g.json");
    // The cast gives both list items the type const FaceGallery*; g is not const, so the list's
    // type could not be deduced without it.
    for (const FaceGallery* x : {static_cast<const FaceGallery*>(&g), &back}) {
        const FaceSource& a = x->source(faces[0].id);
        EXPECT_EQ(a.photo, "photos/été 1.jpg");
        EXPECT_EQ(a.x, 10);
        EXPECT_EQ(a.y, 20);
        EXPECT_EQ(a.width, 80);
        EXPECT_EQ(a.height, 81);
        EXPECT_EQ(x->source(faces[3].id).photo, "/abs/b \"q\".png");
        EXPECT_EQ(x->source(faces[3].id).x, -4);
        EXPECT_TRUE(x->source(faces[1].id).photo.empty());
        // An id the gallery does not hold throws, while a held face without a photo gives an empty
        // source.
        EXPECT_THROW(x->source(12345), GalleryError);
    }
    EXPECT_EQ(back.toJson(), g.toJson());
    // A gallery without sources is written as before: no new field.
    FaceGallery plain;
    plain.addBatch(engine, asBatch(faces, 0, 4));
    EXPECT_EQ(plain.toJson().find("\"photo\""), std::string::npos);
}

TEST_F(FaceSources, HalfGivenSourcesAreRefused) {
    // A zero width, a negative height, and a rectangle without a photo.
    const struct {
        FaceSource source;
    } batches[] = {{{"a.jpg", 0, 0, 0, 10}}, {{"a.jpg", 0, 0, 10, -1}}, {{"", 1, 2, 3, 4}}};
    for (std::size_t i = 0; i < std::size(batches); ++i) {
        FaceGallery g;
        std::vector<fcgallery::NewFace> batch = asBatch(faces, 0, 3);
        batch[1].source = batches[i].source;
        EXPECT_THROW(g.addBatch(engine, batch), GalleryError) << "case " << i;
        // One bad face among three refuses the whole batch: the two good ones are not added
        // either.
        EXPECT_EQ(g.faceCount(), 0u) << "case " << i;
    }
    FaceGallery g;
    std::vector<fcgallery::NewFace> batch = asBatch(faces, 0, 2);
    batch[0].source = {"a.jpg", 1, 2, 3, 4};
    g.addBatch(engine, batch);
    const std::string good = g.toJson();
    const std::string field = "\"photo\":\"a.jpg\",";
    // The edits below search for these two snippets; a missing one would make replace throw, so
    // their presence is asserted first.
    ASSERT_NE(good.find(field), std::string::npos) << good.substr(0, 200);
    const std::string rect = "\"rect\":[1,2,3,4]";
    ASSERT_NE(good.find(rect), std::string::npos);
    const struct {
        std::string from, to;
        const char* says;
    } files[] = {{rect, "\"rect\":[1,2,0,4]", "width and height > 0"},
                 {rect, "\"rect\":[1,2,3]", "width and height > 0"},
                 {rect, "\"rect\":\"1:2:3:4\"", "\"rect\" must be a list"},
                 {field, "", "\"photo\" must be text"},
                 {field, "\"photo\":\"\",", "\"photo\" must be text"},
                 {field, "\"photo\":7,", "\"photo\" must be text"}};
    for (std::size_t i = 0; i < std::size(files); ++i) {
        std::string text = good;
        text.replace(text.find(files[i].from), files[i].from.size(), files[i].to);
        try {
            FaceGallery::fromJson(text, "g.json");
            ADD_FAILURE() << "case " << i;
        } catch (const GalleryError& e) {
            EXPECT_NE(std::string(e.what()).find(files[i].says), std::string::npos)
                << "case " << i << ": " << e.what();
        }
    }
}

}  // namespace

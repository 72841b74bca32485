// 64-bit directory reads on 32-bit targets too: readdir fails there on large
// inode numbers otherwise.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;
using fcgallery::GalleryError;

// Gives each test a gallery that already carries user decisions: a label, a face split off, a face
// taken out of its person and a merge, besides negative face ids. A file that lost one of these
// would show up when the loaded gallery is compared. Files go to a fresh folder of the test's own.
class GalleryFile : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        char name[] = "/tmp/fc_gallery_test_XXXXXX";
        // mkdtemp overwrites the X characters in place, so the name has to be a writable array and
        // is copied to dir only afterwards.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        faces = synthetic::gallery(200, 31);
        gallery.addBatch(engine, asBatch(faces, 0, 200));
        // Face ids are the caller's: negative ones too.
        gallery.addBatch(engine, {{-7, faces[0].feature}, {-8, faces[1].feature}});
        ASSERT_EQ(gallery.faceCount(), 202u);
        // This is a copy, so the ids and face lists used below stay as they were while the edits
        // change the gallery.
        const auto persons = gallery.persons();
        ASSERT_GE(persons.size(), 2u);
        // The quotes in the label make saving and loading go through JSON escaping.
        gallery.rename(persons[0].id, "Ann \"the\" first");
        gallery.moveFace(persons[1].faces[0], fcgallery::kNewPerson);
        gallery.moveFace(persons[1].faces[1], fcgallery::kNoPerson);
        gallery.merge(persons[0].id, persons[1].id);
    }
    void TearDown() override {
        if (DIR* d = opendir(dir.c_str())) {
            // rmdir removes only an empty folder, so the files go first. Skipping names that start
            // with a dot leaves out the entries for the folder and its parent.
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        chmod(dir.c_str(), 0700);
        rmdir(dir.c_str());
        EngineFixture::TearDown();
    }
    // The names come in readdir's order, which is unspecified, so comparing the list directly
    // suits a single expected file.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        return out;
    }

    std::string dir;
    std::vector<synthetic::Face> faces;
    FaceGallery gallery;
};

TEST_F(GalleryFile, SavedGalleryLoadsBitForBit) {
    const std::string path = dir + "/g.json";
    gallery.save(path);
    const FaceGallery loaded = FaceGallery::load(path);
    // This comparison also covers faces -7 and -8, which the loop below does not visit because
    // they are not in faces.
    EXPECT_EQ(loaded.toJson(), gallery.toJson());
    for (const synthetic::Face& f : faces)
        EXPECT_EQ(std::memcmp(loaded.feature(f.id).data(), f.feature.data(),
                              sizeof(float) * fcgallery::kFeatureLength),
                  0)
            << "face " << f.id;
    const auto a = gallery.persons(), b = loaded.persons();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].label, b[i].label) << "person " << i;
        EXPECT_EQ(a[i].faces, b[i].faces) << "person " << i;
        EXPECT_EQ(std::memcmp(a[i].feature.data(), b[i].feature.data(),
                              sizeof(float) * a[i].feature.size()),
                  0)
            << "person " << i;
    }
    // The same decisions hold after loading: a batch gives the same result.
    FaceGallery again = loaded;
    // Both galleries get the same new id with a feature they already hold, so a difference in the
    // results can only come from state lost in the file.
    gallery.addBatch(engine, {{9000, faces[0].feature}});
    again.addBatch(engine, {{9000, faces[0].feature}});
    EXPECT_EQ(again.toJson(), gallery.toJson());
}

TEST_F(GalleryFile, SavingReplacesAtomically) {
    const std::string path = dir + "/g.json";
    gallery.save(path);
    gallery.rename(gallery.persons()[0].id, "");
    gallery.save(path);
    EXPECT_EQ(FaceGallery::load(path).toJson(), gallery.toJson());
    EXPECT_EQ(files(), std::vector<std::string>{"g.json"});  // no temporary left
    // Root is not bound by the folder's permission bits, so the refusal could not be provoked
    // there.
    if (geteuid() != 0) {
        // A folder that cannot be written: refused, the old file intact.
        chmod(dir.c_str(), 0500);
        // Taken from the file and not from the gallery, whose content in memory is about to differ
        // from it.
        const std::string before = FaceGallery::load(path).toJson();
        gallery.rename(gallery.persons()[0].id, "changed");
        // Mode 0500 still allows reading the old file but no new entry in the folder, which a save
        // through a temporary file needs.
        EXPECT_THROW(gallery.save(path), GalleryError);
        EXPECT_EQ(FaceGallery::load(path).toJson(), before);
        // TearDown can delete the files only once the folder is writable again.
        chmod(dir.c_str(), 0700);
    }
    EXPECT_THROW(gallery.save(dir + "/no/such/folder/g.json"), GalleryError);
}

TEST_F(GalleryFile, OtherVersionsAndBrokenFilesAreRefusedClearly) {
    const std::string good = gallery.toJson();
    // Changes the first occurrence only. The searched text must be present, since replace throws
    // std::out_of_range when find returns npos.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each text is broken in one way and paired with a phrase its message must contain. For
    // example, 1e999 is beyond the range of a double and counts as malformed JSON, while an extra
    // 0.5 leaves valid JSON whose first feature has 257 numbers instead of 256.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"{\"format\": ", "malformed JSON"},
        {"[1, 2]", "not a gallery file"},
        {replaced("fc-gallery", "other"), "not a gallery file"},
        {replaced("\"version\": 1", "\"version\": 2"), "newer than this program reads"},
        {replaced("\"version\": 1", "\"version\": 0"), "not one this program knows"},
        {replaced("\"version\": 1", "\"version\": \"1\""), "\"version\" must be a whole number"},
        {replaced("\"nextPerson\"", "\"nextPersons\""), "\"nextPerson\" is missing"},
        {replaced("\"feature\":[", "\"feature\":[1e999,"), "malformed JSON"},
        {replaced("\"feature\":[", "\"feature\":[0.5,"), "must hold 256 numbers"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Caught by hand because EXPECT_THROW would not let the message be examined.
        try {
            FaceGallery::fromJson(cases[i].text, "g.json");
            ADD_FAILURE() << "case " << i << ": accepted";
        } catch (const GalleryError& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so the message must begin with
            // the file's name.
            EXPECT_EQ(what.rfind("g.json: ", 0), 0u) << "case " << i << ": " << what;
            EXPECT_NE(what.find(cases[i].message), std::string::npos)
                << "case " << i << ": " << what;
        }
    }
    EXPECT_THROW(FaceGallery::load(dir + "/missing.json"), GalleryError);
}

}  // namespace

// 64-bit directory reads on 32-bit targets too: readdir fails there on large
// inode numbers otherwise.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;
using fcgallery::GalleryError;

// Builds a gallery with user edits in a fresh temporary folder, then tests how it is saved,
// loaded, refused and locked. SetUp clusters 200 faces and applies a rename, two moves and a
// merge, so the saved text holds more than the engine's own grouping. Many tests take that text
// from toJson, damage one place and expect fromJson to throw a GalleryError with a given message.
// Others save to the folder and compare toJson texts, which stand for the gallery's whole saved
// state. TearDown empties and removes the folder.
class GalleryFile : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/fc_gallery_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        faces = synthetic::gallery(200, 31);
        gallery.addBatch(engine, asBatch(faces, 0, 200));
        // Face ids are the caller's: negative ones too.
        gallery.addBatch(engine, {{-7, faces[0].feature}, {-8, faces[1].feature}});
        ASSERT_EQ(gallery.faceCount(), 202u);
        // A snapshot taken before the edits: the ids and faces used below come from it, not from
        // the gallery as each edit leaves it. The second person needs at least two faces, one to
        // move to a new person and one to leave without any.
        const auto persons = gallery.persons();
        ASSERT_GE(persons.size(), 2u);
        gallery.rename(persons[0].id, "Ann \"the\" first");
        gallery.moveFace(persons[1].faces[0], fcgallery::kNewPerson);
        gallery.moveFace(persons[1].faces[1], fcgallery::kNoPerson);
        gallery.merge(persons[0].id, persons[1].id);
    }
    void TearDown() override {
        // If mkdtemp failed, dir is still empty, opendir gives null and there is nothing to
        // delete. Otherwise the files must go first, since rmdir removes only an empty folder.
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        chmod(dir.c_str(), 0700);
        rmdir(dir.c_str());
        EngineFixture::TearDown();
    }
    // Names come in the order of the directory, unsorted, and those starting with a dot are left
    // out.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        return out;
    }

    std::string dir;
    // Holds the 200 generated faces only; ids -7 and -8, which reuse the features of the first
    // two, are in the gallery but not here.
    std::vector<synthetic::Face> faces;
    FaceGallery gallery;
};

TEST_F(GalleryFile, SavedGalleryLoadsBitForBit) {
    const std::string path = dir + "/g.json";
    gallery.save(path);
    const FaceGallery loaded = FaceGallery::load(path);
    EXPECT_EQ(loaded.toJson(), gallery.toJson());
    // memcmp compares the bits, so even a zero that changed its sign in the text would be noticed,
    // which == on floats would miss.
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
    // Both galleries get the same new face, a copy of a held feature under another id. Equal texts
    // afterwards show that the loaded state leads to the same result as the one never saved.
    gallery.addBatch(engine, {{9000, faces[0].feature}});
    again.addBatch(engine, {{9000, faces[0].feature}});
    EXPECT_EQ(again.toJson(), gallery.toJson());
}

TEST_F(GalleryFile, SavingReplacesAtomically) {
    const std::string path = dir + "/g.json";
    gallery.save(path);
    gallery.rename(gallery.persons()[0].id, "");
    // The second save goes over an existing file, so the load must give the newer state.
    gallery.save(path);
    EXPECT_EQ(FaceGallery::load(path).toJson(), gallery.toJson());
    EXPECT_EQ(files(), std::vector<std::string>{"g.json"});  // no temporary left
    // Root may write whatever the mode bits say, so the refusal could not be provoked and this
    // part is skipped.
    if (geteuid() != 0) {
        // A folder that cannot be written: refused, the old file intact.
        chmod(dir.c_str(), 0500);
        // Read from the file and not from the gallery, because the rename below changes the
        // gallery in memory before the save fails. Mode 0500 still lets the file be opened.
        const std::string before = FaceGallery::load(path).toJson();
        gallery.rename(gallery.persons()[0].id, "changed");
        EXPECT_THROW(gallery.save(path), GalleryError);
        EXPECT_EQ(FaceGallery::load(path).toJson(), before);
        // TearDown unlinks the files before its own chmod, so the folder must be writable again by
        // then.
        chmod(dir.c_str(), 0700);
    }
    EXPECT_THROW(gallery.save(dir + "/no/such/folder/g.json"), GalleryError);
}

// The text is refused with a message that names the file and holds message.
void expectRefused(const std::string& text, const char* message, std::size_t i) {
    try {
        FaceGallery::fromJson(text, "g.json");
        // ADD_FAILURE records the failure and goes on, so the remaining cases still run. An
        // exception of another type is not caught here and fails the test.
        ADD_FAILURE() << "case " << i << ": accepted";
    } catch (const GalleryError& e) {
        const std::string what = e.what();
        // rfind with position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(what.rfind("g.json: ", 0), 0u) << "case " << i << ": " << what;
        EXPECT_NE(what.find(message), std::string::npos) << "case " << i << ": " << what;
    }
}

TEST_F(GalleryFile, OtherVersionsAndBrokenFilesAreRefusedClearly) {
    const std::string good = gallery.toJson();
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        // Replaces the first match only. If the text is not found, find gives npos and replace
        // throws, so a case cannot pass on unedited text after a change of the format, spacing
        // included.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The two feature cases fail at different stages. 1e999 is beyond a double, so the JSON parser
    // itself refuses it; 0.5 parses well but makes 257 numbers where 256 are due.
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
        expectRefused(cases[i].text, cases[i].message, i);
    }
    EXPECT_THROW(FaceGallery::load(dir + "/missing.json"), GalleryError);
}

// Edits one field of a saved gallery's JSON and reads the text back.
std::string edited(const std::string& text, const std::string& pointer, const nlohmann::json& v) {
    nlohmann::json j = nlohmann::json::parse(text);
    // The pointer must lead to an existing parent, but a missing last key is created, so an
    // optional field such as a label can be set too.
    j[nlohmann::json::json_pointer(pointer)] = v;
    return j.dump();
}

TEST_F(GalleryFile, EveryIntegerIsRangeCheckedNeverWrapped) {
    const std::string good = gallery.toJson();
    const nlohmann::json huge = 18446744073709551615ull;  // wrapped to -1 as a 64-bit int
    const nlohmann::json beyondInt = 4294967297ll;        // wrapped to 1 as an int
    // The values are chosen so that a narrowing cast would make them look valid: in "apart",
    // 4294967297 and 4294967302 are 2^32 + 1 and 2^32 + 6, and would wrap to the pair 1, 6.
    // 2147483648 is just one past the largest int. The label with a zero byte is given its length,
    // 8, or it would end at "cut".
    const struct {
        const char* pointer;
        nlohmann::json value;
        const char* message;
    } cases[] = {
        {"/faces/0/id", huge, "face 0: \"id\" must be a whole number in the int range"},
        {"/faces/0/id", beyondInt, "face 0: \"id\" must be a whole number in the int range"},
        {"/faces/0/pinned", beyondInt, "\"pinned\" must be a whole number from 0 to 2147483647"},
        {"/faces/0/tries", -1, "\"tries\" must be a whole number from 0 to 2147483647"},
        {"/faces/0/rejected", {huge}, "\"rejected\" must hold whole numbers from 0 to 2147483647"},
        {"/persons/0/id", beyondInt, "\"id\" must be a whole number from 0 to 2147483647"},
        {"/persons/0/members", {huge}, "\"members\" must hold whole numbers in the int range"},
        {"/nextPerson", -1, "\"nextPerson\" must be a whole number from 0 to 2147483647"},
        {"/nextPerson", 2147483648ll, "\"nextPerson\" must be a whole number from 0 to 2147483647"},
        {"/apart",
         {{beyondInt, 4294967302ll}},
         "\"apart\" must hold pairs of whole numbers from 0"},
        {"/aliases", {{beyondInt, 0}}, "\"aliases\" must hold pairs of whole numbers from 0"},
        {"/version", huge, "\"version\" must be a whole number"},
        // Labels print as one line.
        {"/persons/0/label", "two\nlines", "\"label\" holds a control character (U+000A)"},
        {"/persons/0/label", std::string("cut\0here", 8), "holds a control character (U+0000)"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        expectRefused(edited(good, cases[i].pointer, cases[i].value), cases[i].message, i);
    }
}

TEST_F(GalleryFile, TheLastPersonIdsAreRefusedBeforeAnyChange) {
    const std::string good = gallery.toJson();
    // Room for a one-face batch (and the unclustered faces it may reload).
    FaceGallery roomy = FaceGallery::fromJson(edited(good, "/nextPerson", 2147483647 - 1000), "g");
    roomy.addBatch(engine, {{9000, faces[5].feature}});
    // An id of 2147483647 would need a next id of 2147483648, which does not fit the range the
    // reader accepts for "nextPerson".
    EXPECT_LT(roomy.persons().back().id, 2147483647);
    EXPECT_NO_THROW(FaceGallery::fromJson(roomy.toJson(), "g"));

    FaceGallery full = FaceGallery::fromJson(edited(good, "/nextPerson", 2147483647), "g");
    const std::string before = full.toJson();
    const int someFace = full.persons()[0].faces[0];
    // Three ways to need a new person id. They run in turn on the same gallery, which works
    // because each refusal must leave it as it was.
    const std::function<void()> creating[] = {
        [&] {
            full.addBatch(engine, {{9000, faces[5].feature}});
        },
        [&] { full.moveFace(someFace, fcgallery::kNewPerson); },
        [&] { full.consolidate(engine); },
    };
    for (std::size_t i = 0; i < sizeof creating / sizeof creating[0]; ++i) {
        try {
            creating[i]();
            ADD_FAILURE() << "case " << i << ": accepted";
        } catch (const GalleryError& e) {
            EXPECT_NE(std::string(e.what()).find("person ids left"), std::string::npos)
                << "case " << i << ": " << e.what();
        }
        // Comparing the whole text also catches a change made before the ids were found to run
        // out, such as a face already added or moved.
        EXPECT_EQ(full.toJson(), before) << "case " << i;
    }
}

TEST_F(GalleryFile, LabelsAreOneLineOfText) {
    const int person = gallery.persons()[0].id;
    // Refused labels hold a control character, DEL (0x7f) included, or bytes that cannot occur in
    // UTF-8. Quotes, commas and accented letters are fine.
    const struct {
        std::string label;
        bool taken;
    } cases[] = {
        {"Zoë O'Neil, \"Z\"", true},
        {"", true},  // removes the label
        {"two\nlines", false},
        {"tab\there", false},
        {std::string("cut\0here", 8), false},
        {"del\x7f", false},
        {"\xff\xfe not UTF-8", false},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Taken again for each case, since the accepted labels change the gallery.
        const std::string before = gallery.toJson();
        if (cases[i].taken) {
            gallery.rename(person, cases[i].label);
            EXPECT_EQ(gallery.person(person).label, cases[i].label) << "case " << i;
            // A label that rename accepts must also be one the reader accepts, or the saved
            // gallery could not be loaded again.
            EXPECT_NO_THROW(FaceGallery::fromJson(gallery.toJson(), "g")) << "case " << i;
        } else {
            EXPECT_THROW(gallery.rename(person, cases[i].label), GalleryError) << "case " << i;
            EXPECT_EQ(gallery.toJson(), before) << "case " << i;
        }
    }
}

TEST_F(GalleryFile, SavesThroughALinkAndHasOneWriterAtATime) {
    const std::string path = dir + "/g.json";
    const std::string link = dir + "/link.json";
    // The target is relative, so it is resolved from the link's own folder. It does not exist yet:
    // the save has to create g.json through a dangling link.
    ASSERT_EQ(symlink("g.json", link.c_str()), 0);
    gallery.save(link);
    struct stat info {};
    // lstat describes the link itself, where stat would follow it and report the file.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the save replaced the link";
    EXPECT_EQ(FaceGallery::load(path).toJson(), gallery.toJson());

    // The link and the file are one gallery, so one lock.
    const fcgallery::GalleryLock first(path);
    try {
        // The first lock is held to the end of the test, so this one must give up after its 100
        // ms. It names the link while the first names the file, so locking by the name as given
        // would let both in.
        const fcgallery::GalleryLock second(link, std::chrono::milliseconds(100));
        ADD_FAILURE() << "a second writer got the lock";
    } catch (const GalleryError& e) {
        // The message starts with the path the caller gave, here the link, and not the file it
        // leads to.
        EXPECT_EQ(std::string(e.what()).rfind(link + ": another program is changing this file", 0),
                  0u)
            << e.what();
    }
}

}  // namespace

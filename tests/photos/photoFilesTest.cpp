// Listing the photos under folders: recursion, links, loops, names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "photos/photoFiles.h"
#include "photos/photoFixtures.h"

namespace {

TEST(PhotoFiles, ExtensionsInAnyCase) {
    const struct {
        const char* name;
        bool photo;
    } cases[] = {{"a.jpg", true},      {"b.JPEG", true}, {"c.Png", true},
                 {"d.jpg.txt", false}, {"jpg", false},   {"e.gif", false},
                 {"été 1.jpg", true},  {".png", true},   {"f.jpgx", false}};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(fcphotos::hasPhotoExtension(cases[i].name), cases[i].photo) << "case " << i;
}

TEST(PhotoFiles, RecursesFollowsLinksAndGoesRoundALoopOnce) {
    fctest::ScratchDir d;
    ASSERT_EQ(mkdir((d / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d / "a/b c").c_str(), 0755), 0);
    for (const char* f : {"z.jpg", "a/x.PNG", "a/b c/été.jpeg", "a/notes.txt"})
        fctest::writeBytes(d / f, {1});
    // A loop back to the top, a second name of a photo, a dangling photo link.
    ASSERT_EQ(symlink("../..", (d / "a/b c/up").c_str()), 0);
    ASSERT_EQ(symlink("../z.jpg", (d / "a/same.jpg").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.jpg", (d / "a/dangling.jpg").c_str()), 0);

    const fcphotos::PhotoListing l = fcphotos::listPhotos({d.path(), d / "missing"});
    // z.jpg is met first as a/same.jpg, in the walk's name order.
    EXPECT_EQ(l.photos,
              (std::vector<std::string>{d / "a/b c/été.jpeg", d / "a/same.jpg", d / "a/x.PNG"}));
    std::vector<std::string> skipped;
    for (const fcphotos::SkippedPhoto& s : l.skipped) skipped.push_back(s.photo);
    EXPECT_EQ(skipped,
              (std::vector<std::string>{d / "a/b c/up", d / "a/dangling.jpg", d / "missing"}));
    EXPECT_NE(l.skipped[0].reason.find("a second time"), std::string::npos);
    // A file named as a root is taken whatever its name.
    EXPECT_EQ(fcphotos::listPhotos({d / "a/notes.txt"}).photos,
              std::vector<std::string>{d / "a/notes.txt"});
}

}  // namespace

// The contact sheet of a second request: the earlier faces' pictures are
// drawn when their feature files are named, and the title counts every face
// drawn (it once counted only the new faces and drew the earlier ones as
// grey placeholders).

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "tools/commandLine.h"
#include "tools/commands.h"
#include "tools/contactSheet.h"
#include "tools/rgbImage.h"

namespace {

using namespace fctool;

TEST(ContactSheet, TitleCountsEveryFaceDrawn) {
    // Rows as a second request gives them: earlier clusters with new members,
    // a new cluster, and the faces in no cluster.
    const struct {
        ClusterReport report;
        const char* title;
    } cases[] = {
        {{{0, {1, 2, 1001}, 1, {}}, {1, {3, 1002}, 3, {}}, {-1, {4, 1003}, -1, {}}},
         "2 clusters of 7 faces"},
        {{{-1, {5}, -1, {}}}, "0 clusters of 1 faces"},
        {{}, "0 clusters of 0 faces"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(contactSheetTitle(cases[i].report), cases[i].title) << "case " << i;
}

TEST(ContactSheet, SecondRequestDrawsTheEarlierFacesPictures) {
    if (!pngSupported()) GTEST_SKIP() << "built without libpng";
    char name[] = "/tmp/fc_second_sheet_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    std::ostringstream out, err;
    const auto run = [&](std::vector<std::string> args) {
        ParsedCommandLine p = parseCommandLine(args);
        EXPECT_EQ(p.error, "");
        switch (p.options.command) {
            case Command::Gallery:
                return runGalleryCommand(p.options, out, err);
            default:
                return runClusterCommand(p.options, out, err);
        }
    };
    ASSERT_EQ(run({"gallery", "--seed", "1", "--out", dir + "/b1.txt", "--images", dir + "/p"}), 0)
        << err.str();
    ASSERT_EQ(run({"gallery", "--seed", "2", "--first-id", "1000", "--out", dir + "/b2.txt",
                   "--images", dir + "/p"}),
              0);
    ASSERT_EQ(run({"cluster", "--features", dir + "/b1.txt", "--out", dir + "/r1.json"}), 0);
    ASSERT_EQ(
        run({"cluster", "--features", dir + "/b2.txt", "--existing", dir + "/r1.json", "--out",
             dir + "/r2.json", "--sheet", dir + "/s.png", "--sheet-faces", dir + "/b1.txt"}),
        0)
        << err.str();
    // No cell is the grey placeholder (90, 90, 90) of an unknown picture.
    const RgbImage sheet = readPng(dir + "/s.png");
    int grey = 0;
    for (int y = 0; y < sheet.height(); ++y)
        for (int x = 0; x < sheet.width(); ++x) grey += sheet.at(x, y) == Rgb{90, 90, 90} ? 1 : 0;
    EXPECT_LT(grey, kSheetThumb * kSheetThumb / 4);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

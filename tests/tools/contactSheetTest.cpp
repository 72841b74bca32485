/*
 * Checks pixel pictures and the contact sheet built from them: PNG round trips, thumbnail
 * averaging, frame conversion to RGB and the drawn rows of faces. The picture tests start from
 * small images with known pixels and compare exact colours, so rounding and channel order matter.
 * The sheet tests hand a made-up ClusterReport and a map of faces to drawContactSheet, then sample
 * the returned image at the positions its cells report, which ties the cell list to what was
 * really painted.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/contactSheet.h"
#include "tools/inputError.h"
#include "tools/rgbImage.h"

namespace fctool {
namespace {

// Gives every pixel of a small image its own colour, so a shifted or swapped pixel shows. At 7 x 5
// the largest channels are 40 * 6 = 240 and 50 * 4 = 200; from x = 7 on red would wrap, 280
// becoming 24.
RgbImage pattern(int width, int height) {
    RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.set(x, y,
                      Rgb{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(50 * y),
                          static_cast<std::uint8_t>(x * y)});
        }
    }
    return image;
}

TEST(RgbImage, PngReadsBackTheSamePixels) {
    if (!pngSupported()) GTEST_SKIP() << "built without libpng";
    const std::string path = ::testing::TempDir() + "roundTrip.png";
    // Unequal sides make an exchange of width and height visible.
    const RgbImage image = pattern(7, 5);
    writePng(path, image);
    const RgbImage back = readPng(path);
    ASSERT_EQ(back.width(), 7);
    ASSERT_EQ(back.height(), 5);
    EXPECT_EQ(back.bytes(), image.bytes());

    const std::string notPng = ::testing::TempDir() + "notPng.png";
    writeWholeFile(notPng, "plain text\n");
    for (const std::string& bad : {notPng, ::testing::TempDir() + "missing.png"}) {
        try {
            readPng(bad);
            // FAIL records the failure and returns from the test, so a wrongly accepted first file
            // also ends the check of the second.
            FAIL() << bad << " was read";
        } catch (const std::runtime_error& e) {
            // rfind with start 0 can match only at the very beginning, so the message must open
            // with the path; text in front of it would give npos.
            EXPECT_EQ(std::string(e.what()).rfind(bad + ": cannot read the PNG", 0), 0u)
                << e.what();
        }
    }
}

TEST(RgbImage, ThumbnailAveragesAndClips) {
    // 4 x 4 of four 2 x 2 blocks: red, green / blue, white.
    RgbImage blocks(4, 4);
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    blocks.fill(0, 0, 2, 2, red);
    blocks.fill(2, 0, 2, 2, green);
    blocks.fill(0, 2, 2, 2, blue);
    blocks.fill(2, 2, 2, 2, white);
    const Rgb grey{128, 128, 128};
    const struct {
        itf_tov_faceroi rect;
        int size;
        std::vector<Rgb> expected;  // row by row
    } cases[] = {
        {{0, 0, 4, 4}, 2, {red, green, blue, white}},     // each pixel a block
        {{0, 1, 2, 2}, 1, {Rgb{128, 0, 128}}},            // rounded mean of two red, two blue
        {{-2, -2, 4, 4}, 1, {red}},                       // clipped to the red block
        {{1, 0, 2, 1}, 1, {Rgb{128, 128, 0}}},            // one red, one green pixel
        {{3, 3, 1, 1}, 2, {white, white, white, white}},  // enlarged: nearest
        {{4, 0, 2, 2}, 1, {grey}},                        // outside: grey
        {{2147483647 - 1, 0, 2147483647, 2}, 1, {grey}},  // no overflow
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const RgbImage t = thumbnail(blocks, cases[i].rect, cases[i].size);
        ASSERT_EQ(t.width(), cases[i].size) << "case " << i;
        for (int k = 0; k < cases[i].size * cases[i].size; ++k) {
            // k counts row by row: with size 2, k = 3 is column 1, row 1, the white block of the
            // first case.
            const Rgb p = t.at(k % cases[i].size, k / cases[i].size);
            const Rgb& want = cases[i].expected[static_cast<std::size_t>(k)];
            EXPECT_TRUE(p == want) << "case " << i << " pixel " << k << ": " << int(p.r) << ","
                                   << int(p.g) << "," << int(p.b);
        }
    }
}

TEST(RgbImage, FramePictureIsRedGreenBlueInThatOrder) {
    // 2 x 2: luma 100, one chroma sample with V = 200, U = 128: red only.
    const std::vector<unsigned char> frame = {100, 100, 100, 100, 128, 200};
    const RgbImage image = frameImage(frame, 2, 2);
    // The last pixel shares the single chroma sample with the other three.
    const Rgb p = image.at(1, 1);
    EXPECT_EQ(p.r, 198);  // 100 + 1.370705 * 72, truncated
    EXPECT_EQ(p.g, 49);   // 100 - 0.698001 * 72
    EXPECT_EQ(p.b, 100);
}

// One flat colour, so a single sampled pixel tells whether a thumbnail was drawn.
const Rgb kFaceColour{10, 120, 200};

// An id left out of persons gets no entry at all, which differs from an entry whose person is
// empty: the first has no thumbnail, the second only lacks a name.
std::map<int, SheetFace> facesWithPersons(const std::map<int, std::string>& persons) {
    std::map<int, SheetFace> faces;
    for (const auto& [id, person] : persons) {
        faces[id].thumbnail = RgbImage(kSheetThumb, kSheetThumb, kFaceColour);
        faces[id].person = person;
    }
    return faces;
}

TEST(ContactSheet, FramesTheRepresentativeAndMarksOtherPersons) {
    // The -1 record stands first here on purpose, while the expected cells have it last.
    ClusterReport report(3);
    report[0].id = -1;
    report[0].members = {7, 8};  // 8 has a person, but -1 has none to differ from
    report[1].id = 0;
    report[1].members = {1, 2, 3, 6};
    report[1].representativeId = 2;
    report[2].id = 1;
    report[2].members = {4, 5};  // persons c and d tie: c, the smaller, is the cluster's
    report[2].representativeId = 5;
    // Face 6 has no person and face 7 no entry at all (a placeholder).
    const std::map<int, SheetFace> faces =
        facesWithPersons({{1, "a"}, {2, "a"}, {3, "b"}, {4, "c"}, {5, "d"}, {6, ""}, {8, "z"}});
    const ContactSheet sheet = drawContactSheet(report, faces, "test");

    const struct {
        int cluster, face;
        bool representative, other;
    } expected[] = {
        {0, 1, false, false},  {0, 2, true, false},   {0, 3, false, true}, {0, 6, false, false},
        {1, 4, false, false},  {1, 5, true, true},  // the representative's frame wins
        {-1, 7, false, false}, {-1, 8, false, false},
    };
    // The sizes must agree before the loop, which indexes expected by the cell number.
    ASSERT_EQ(sheet.cells.size(), sizeof expected / sizeof expected[0]);
    for (std::size_t i = 0; i < sheet.cells.size(); ++i) {
        const SheetCell& c = sheet.cells[i];
        EXPECT_EQ(c.clusterId, expected[i].cluster) << "cell " << i;
        EXPECT_EQ(c.faceId, expected[i].face) << "cell " << i;
        EXPECT_EQ(c.representative, expected[i].representative) << "cell " << i;
        EXPECT_EQ(c.otherPerson, expected[i].other) << "cell " << i;
        // The frame just outside the thumbnail, and the thumbnail itself.
        const Rgb frame = sheet.image.at(c.x - 1, c.y + 20);
        // The order of the branches follows the drawing rule: face 5 has both flags set and must
        // show the representative's colour.
        if (c.representative) {
            EXPECT_TRUE(frame == kSheetRepresentative) << "cell " << i;
        } else if (c.otherPerson) {
            EXPECT_TRUE(frame == kSheetOtherPerson) << "cell " << i;
        } else {
            EXPECT_FALSE(frame == kSheetRepresentative || frame == kSheetOtherPerson)
                << "cell " << i;
        }
        // Face 7 is the member without a map entry, so the face colour must be absent from its
        // cell.
        const bool hasThumb = c.faceId != 7;
        EXPECT_EQ(sheet.image.at(c.x + 20, c.y + 40) == kFaceColour, hasThumb) << "cell " << i;
    }
    // Rows go down in order, clusters first and -1 last.
    EXPECT_LT(sheet.cells[0].y, sheet.cells[4].y);
    EXPECT_LT(sheet.cells[4].y, sheet.cells[6].y);
}

TEST(ContactSheet, RowMinusOneIsDrawnEvenWhenEmptyAndLongRowsWrap) {
    ClusterReport report(1);
    report[0].id = 0;
    for (int m = 0; m < kSheetFacesPerLine + 4; ++m) report[0].members.push_back(m);
    report[0].representativeId = 0;
    // Only face 0 has an entry; the other members become placeholders and still take up cells.
    const std::map<int, SheetFace> faces = facesWithPersons({{0, ""}});
    const ContactSheet without = drawContactSheet(report, faces, "t");
    report.push_back(ClusterRecord{});  // id -1, no member
    const ContactSheet withEmpty = drawContactSheet(report, faces, "t");
    // Equal bytes alone could come from two shapes with the same area; with equal widths the
    // heights agree too.
    EXPECT_EQ(without.image.bytes(), withEmpty.image.bytes());
    EXPECT_EQ(without.image.width(), withEmpty.image.width());

    const std::vector<SheetCell>& cells = without.cells;
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(kSheetFacesPerLine + 4));
    // Counting from 0, index kSheetFacesPerLine is the first cell of the second line: back at the
    // left edge and lower by more than a thumbnail.
    const SheetCell& wrapped = cells[kSheetFacesPerLine];
    EXPECT_EQ(wrapped.x, cells[0].x);
    EXPECT_GT(wrapped.y, cells[0].y + kSheetThumb);
    EXPECT_EQ(cells[kSheetFacesPerLine - 1].y, cells[0].y);
    // Room below the last line for the (empty) -1 row.
    EXPECT_GT(without.image.height(), wrapped.y + 2 * kSheetThumb);
}

}  // namespace
}  // namespace fctool

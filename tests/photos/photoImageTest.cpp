// Decoding photo files: real JPEGs, EXIF orientation, and the bad inputs a
// folder of photos holds (empty, truncated, huge, a PNG bomb, not a photo).

#include <gtest/gtest.h>

#include <set>

#include "photos/photoFixtures.h"
#include "photos/photoImage.h"

namespace {

using fcphotos::PhotoError;
using fcphotos::PhotoImage;
using fctest::fileBytes;
using fctest::photoData;

struct Pixel {
    int x, y;
};

// The message of the PhotoError that decoding the bytes throws, or "".
std::string decodeError(const std::vector<std::uint8_t>& bytes, const std::string& name,
                        const fcphotos::ReadLimits& limits = {}) {
    try {
        fcphotos::decodePhoto(bytes.data(), bytes.size(), name, limits);
    } catch (const PhotoError& e) {
        return e.what();
    }
    return "";
}

TEST(PhotoImage, DecodesRealPhotosAtTheirSize) {
    // Sizes as the files' headers give them.
    const struct {
        const char* file;
        int width, height;
    } cases[] = {{"2008_001009.jpg", 360, 480},
                 {"2008_002470.jpg", 500, 332},
                 {"faceapi-sample2.jpg", 1920, 1367}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const PhotoImage p = fcphotos::readPhoto(photoData(cases[i].file));
        EXPECT_EQ(p.width, cases[i].width) << "case " << i;
        EXPECT_EQ(p.height, cases[i].height) << "case " << i;
        ASSERT_EQ(p.rgb.size(), static_cast<std::size_t>(p.width) * p.height * 3) << "case " << i;
        // A photo, not a blank: more than a few grey levels.
        std::set<std::uint8_t> levels(p.rgb.begin(), p.rgb.end());
        EXPECT_GT(levels.size(), 200u) << "case " << i;
    }
}

TEST(PhotoImage, OrientTurnsCornersAsExifSays) {
    // A 3 x 2 picture whose pixels are all different; where its top left,
    // top right and bottom left corners land for each orientation (EXIF:
    // 2 mirrored, 3 turned 180, 4 flipped, 5 transposed, 6 turned 90
    // clockwise, 7 transversed, 8 turned 90 counter-clockwise).
    PhotoImage src;
    src.width = 3;
    src.height = 2;
    for (int k = 0; k < 6; ++k) src.rgb.insert(src.rgb.end(), {std::uint8_t(k), 0, 0});
    const auto at = [](const PhotoImage& p, Pixel q) {
        return p.rgb[(static_cast<std::size_t>(q.y) * p.width + q.x) * 3];
    };
    const struct {
        int orientation;
        Pixel topLeft, topRight, bottomLeft;  // in the turned picture
    } cases[] = {{1, {0, 0}, {2, 0}, {0, 1}}, {2, {2, 0}, {0, 0}, {2, 1}},
                 {3, {2, 1}, {0, 1}, {2, 0}}, {4, {0, 1}, {2, 1}, {0, 0}},
                 {5, {0, 0}, {0, 2}, {1, 0}}, {6, {1, 0}, {1, 2}, {0, 0}},
                 {7, {1, 2}, {1, 0}, {0, 2}}, {8, {0, 2}, {0, 0}, {1, 2}}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const PhotoImage out = fcphotos::orient(src, cases[i].orientation);
        const bool turned = cases[i].orientation >= 5;
        EXPECT_EQ(out.width, turned ? 2 : 3) << "case " << i;
        EXPECT_EQ(out.height, turned ? 3 : 2) << "case " << i;
        EXPECT_EQ(at(out, cases[i].topLeft), 0) << "case " << i;
        EXPECT_EQ(at(out, cases[i].topRight), 2) << "case " << i;
        EXPECT_EQ(at(out, cases[i].bottomLeft), 3) << "case " << i;
    }
}

TEST(PhotoImage, JpegOrientationIsAppliedInBothByteOrders) {
    const std::vector<std::uint8_t> plain = fileBytes(photoData("2008_001009.jpg"));
    const PhotoImage upright = fcphotos::decodePhoto(plain.data(), plain.size(), "plain");
    for (bool big : {false, true}) {
        for (int o = 1; o <= 8; ++o) {
            const std::vector<std::uint8_t> bytes = fctest::withOrientation(plain, o, big);
            EXPECT_EQ(fcphotos::jpegOrientation(bytes.data(), bytes.size()), o);
            const PhotoImage p = fcphotos::decodePhoto(bytes.data(), bytes.size(), "turned");
            const PhotoImage expected = fcphotos::orient(upright, o);
            EXPECT_EQ(p.width, expected.width) << o;
            EXPECT_TRUE(p.rgb == expected.rgb) << "orientation " << o << " big-endian " << big;
        }
    }
}

TEST(PhotoImage, MalformedExifMeansUpright) {
    const std::vector<std::uint8_t> plain = fileBytes(photoData("2008_001009.jpg"));
    const std::vector<std::uint8_t> good = fctest::withOrientation(plain, 6, false);
    // Offsets into good: APP1 at 2, its length at 4, "Exif" at 6, TIFF at 12
    // (byte order 12, 42 at 14, IFD offset at 16, entry count at 20, the
    // entry at 22: tag, type 24, count 26, value 30).
    const struct {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {{"byte order", 12, 'X'},
                 {"not 42", 14, 41},
                 {"IFD beyond the block", 16, 0xF0},
                 {"no entries", 20, 0},
                 {"type not SHORT", 24, 4},
                 {"count not 1", 26, 2},
                 {"value 9", 30, 9},
                 {"value 0", 30, 0},
                 {"segment longer than the file", 4, 0xFF}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::uint8_t> bad = good;
        bad[cases[i].at] = cases[i].value;
        EXPECT_EQ(fcphotos::jpegOrientation(bad.data(), bad.size()), 1)
            << "case " << i << ": " << cases[i].what;
    }
    // Cut anywhere inside the block, the parser stays inside the bytes.
    const std::size_t end = 4 + (std::size_t{good[4]} << 8 | good[5]);
    for (std::size_t n = 0; n < end; ++n) EXPECT_EQ(fcphotos::jpegOrientation(good.data(), n), 1);
    EXPECT_EQ(fcphotos::jpegOrientation(good.data(), end), 6);
}

TEST(PhotoImage, BadFilesAreRefusedWithTheirName) {
    const std::vector<std::uint8_t> jpeg = fileBytes(photoData("2008_001009.jpg"));
    const std::vector<std::uint8_t> png = fctest::pngBytes(
        fctest::crop(fcphotos::readPhoto(photoData("2008_001009.jpg")), 0, 0, 64, 48));
    std::vector<std::uint8_t> hugeJpeg = jpeg;
    // The frame header (FFC0): height at +5, width at +7, set to 60000 x 60000.
    for (std::size_t k = 0; k + 8 < hugeJpeg.size(); ++k) {
        if (hugeJpeg[k] == 0xFF && hugeJpeg[k + 1] == 0xC0) {
            hugeJpeg[k + 5] = hugeJpeg[k + 7] = 0xEA;
            hugeJpeg[k + 6] = hugeJpeg[k + 8] = 0x60;
            break;
        }
    }
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* says;
    } cases[] = {
        {"zero bytes", {}, "an empty file"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, "neither a JPEG nor a PNG"},
        {"JPEG cut in half", {jpeg.begin(), jpeg.begin() + jpeg.size() / 2}, "Premature end"},
        {"JPEG header only", {jpeg.begin(), jpeg.begin() + 3}, "cannot decode the JPEG"},
        {"PNG cut in half", {png.begin(), png.begin() + png.size() / 2}, "cannot decode the PNG"},
        {"PNG signature only", {png.begin(), png.begin() + 8}, "cannot read the PNG"},
        {"JPEG of 60000 x 60000", hugeJpeg, "60000 x 60000 pixels, more than"},
        {"PNG bomb, 100000 x 100000", fctest::pngHeaderOnly(100000, 100000),
         "100000 x 100000 pixels, more than"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string message = decodeError(cases[i].bytes, "dir/bad photo.jpg");
        EXPECT_EQ(message.rfind("dir/bad photo.jpg: ", 0), 0u) << "case " << i << ": " << message;
        EXPECT_NE(message.find(cases[i].says), std::string::npos)
            << "case " << i << " (" << cases[i].what << "): " << message;
    }
}

TEST(PhotoImage, GreyJpegsReadAsRgbAndCmykOnesAreRefused) {
    const std::vector<std::uint8_t> grey = fctest::jpegBytes(9, 7, JCS_GRAYSCALE);
    const PhotoImage p = fcphotos::decodePhoto(grey.data(), grey.size(), "grey.jpg");
    ASSERT_EQ(p.rgb.size(), 9u * 7 * 3);
    for (std::size_t k = 0; k < p.rgb.size(); k += 3) {
        EXPECT_EQ(p.rgb[k], p.rgb[k + 1]) << k;
        EXPECT_EQ(p.rgb[k], p.rgb[k + 2]) << k;
    }
    EXPECT_NE(decodeError(fctest::jpegBytes(8, 8, JCS_CMYK), "print.jpg")
                  .find("print.jpg: a CMYK JPEG, which this program does not read"),
              std::string::npos);
}

TEST(PhotoImage, PixelLimitIsTheCallers) {
    const std::vector<std::uint8_t> jpeg = fileBytes(photoData("2008_001009.jpg"));
    fcphotos::ReadLimits limits;
    limits.maxPixels = 360 * 480;  // the photo's own size passes
    EXPECT_EQ(decodeError(jpeg, "x", limits), "");
    limits.maxPixels = 360 * 480 - 1;
    EXPECT_NE(decodeError(jpeg, "x", limits).find("more than the 172799"), std::string::npos);
    // A small PNG bomb under the limit decodes into its zero rows... if its
    // data suffice; the bomb's rows run short, which is an error too.
    EXPECT_NE(decodeError(fctest::pngHeaderOnly(4000, 4000), "x").find("cannot decode the PNG"),
              std::string::npos);
}

TEST(PhotoImage, ReadsFilesByAnyNameAndRefusesLargeOnes) {
    fctest::ScratchDir dir;
    const std::vector<std::uint8_t> jpeg = fileBytes(photoData("2008_001009.jpg"));
    const std::string odd = dir / "été à la plage 1.JPG";
    fctest::writeBytes(odd, jpeg);
    EXPECT_EQ(fcphotos::readPhoto(odd).width, 360);
    fcphotos::ReadLimits limits;
    limits.maxFileBytes = jpeg.size();
    EXPECT_EQ(fcphotos::readPhoto(odd, limits).width, 360);
    limits.maxFileBytes = jpeg.size() - 1;
    EXPECT_THROW(fcphotos::readPhoto(odd, limits), PhotoError);
    try {
        fcphotos::readPhoto(dir / "missing.jpg");
        ADD_FAILURE();
    } catch (const PhotoError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.jpg: cannot open"), std::string::npos);
    }
}

}  // namespace

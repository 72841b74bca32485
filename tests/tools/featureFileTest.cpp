/*
 * Exercises the text format of feature files: plain and labelled lines, number spellings,
 * separators, optional columns, error messages and exact round trips. Two builders, goodLine and
 * valuesLine, make lines that each test then bends in one place. Texts go straight into
 * parseFeatures or parseLabelledFeatures, and errorOf turns a rejected text into its message. The
 * tests of missing files and relative image paths go through readFeatureFile instead, since those
 * depend on the file's location. Values are mostly compared by bit pattern or exact equality,
 * without a tolerance.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tools/featureFile.h"
#include "tools/floatBits.h"
#include "tools/inputError.h"
#include "tools/jsonFloat.h"
#include "tools/prng.h"

namespace fctool {
namespace {

// A line of kFeatureLength values: value k is (k + 1) / 8 + offset, exact in
// decimal and in float.
std::string goodLine(int id, float offset = 0.0f, const std::string& separator = " ") {
    // The separator goes before each value and so also between id and first value: goodLine(4,
    // 0.0f, ",") starts with 4,0.125,0.25.
    std::string line = std::to_string(id);
    for (int k = 0; k < kFeatureLength; ++k) line += separator + floatText((k + 1) / 8.0f + offset);
    return line;
}

// Builds an id followed by count values of 0.5, the last exchanged for replaceLast unless that is
// empty. The id is text, so malformed ids can be given too. A replacement may itself hold a
// separator: with "1,5" the line carries count + 1 values.
std::string valuesLine(const std::string& id, int count, const std::string& replaceLast = "") {
    std::string line = id;
    for (int k = 0; k < count; ++k) {
        line += " ";
        line += (k == count - 1 && !replaceLast.empty()) ? replaceLast : "0.5";
    }
    return line;
}

// The message of parsing text, or "" when it parses.
std::string errorOf(const std::string& text) {
    try {
        // Only InputError is turned into text; another exception type leaves this function and
        // fails the calling test.
        parseFeatures(text, "faces.txt");
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

TEST(FeatureFile, ParsesFacesBetweenCommentsAndBlankLines) {
    const std::string text =
        "# a gallery\n"
        "\n" +
        goodLine(7) + "\n" + "   \t  # indented comment\n" + goodLine(-3, 1.0f, "\t") +
        "   # trailing comment\r\n" + goodLine(2147483647, 2.0f, "  ");  // no final newline
    const std::vector<FaceFeature> faces = parseFeatures(text, "faces.txt");
    ASSERT_EQ(faces.size(), 3u);
    const struct {
        int id;
        int line;
        float offset;
    } expected[] = {{7, 3, 0.0f}, {-3, 5, 1.0f}, {2147483647, 6, 2.0f}};
    for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(faces[i].id, expected[i].id) << "face " << i;
        EXPECT_EQ(faces[i].line, expected[i].line) << "face " << i;
        ASSERT_EQ(faces[i].feature.size(), static_cast<std::size_t>(kFeatureLength));
        for (int k = 0; k < kFeatureLength; ++k) {
            // With an offset of 2 the largest value is 256 / 8 + 2 = 34, which a float holds
            // exactly, so bit equality is a fair demand.
            EXPECT_EQ(bits(faces[i].feature[k]), bits((k + 1) / 8.0f + expected[i].offset))
                << "face " << i << " value " << k;
        }
    }
}

TEST(FeatureFile, AcceptsTheUsualNumberSpellings) {
    // Besides signs and missing digits around the point, the tokens reach the ends of the range:
    // 1e-45 reads as the smallest subnormal float and 3.4028235e38 as the largest finite one.
    const struct {
        const char* token;
        float value;
    } cases[] = {
        {"+2", 2.0f},  {"-0.25", -0.25f}, {"1.5E+7", 1.5e7f}, {".5", 0.5f},
        {"7.", 7.0f},  {"1e-45", 1e-45f}, {"-0", -0.0f},      {"3.4028235e38", 3.4028235e38f},
        {"0.1", 0.1f}, {"100", 100.0f},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::vector<FaceFeature> faces =
            parseFeatures(valuesLine("1", kFeatureLength, cases[i].token), "f");
        // Comparing bits tells -0 from +0, which == would treat as equal.
        EXPECT_EQ(bits(faces.at(0).feature.back()), bits(cases[i].value))
            << "case " << i << ": " << cases[i].token;
    }
}

TEST(FeatureFile, MalformedLinesNameTheFileAndLine) {
    const std::string good = goodLine(1);
    const struct {
        std::string line;  // placed on line 4, after a comment, a good face and a blank line
        int reportedLine;
        const char* fragment;  // part of the expected message
    } cases[] = {
        {valuesLine("9", kFeatureLength - 1), 4, "found 255 values"},
        {valuesLine("9", kFeatureLength + 1), 4, "found 257 values"},
        {"9", 4, "found 0 values"},
        {valuesLine("abc", kFeatureLength), 4, "face id \"abc\" is not an integer"},
        {valuesLine("1.5", kFeatureLength), 4, "face id \"1.5\" is not an integer"},
        {valuesLine("+4", kFeatureLength), 4, "face id \"+4\" is not an integer"},
        {valuesLine("99999999999", kFeatureLength), 4, "out of the int range"},
        {valuesLine("9", kFeatureLength, "abc"), 4, "value 256 \"abc\" is not a number"},
        {valuesLine("9", kFeatureLength, "1.0x"), 4, "value 256 \"1.0x\" is not a number"},
        {valuesLine("9", kFeatureLength, "0x1p3"), 4, "is not a number"},
        // A decimal comma reads as a separator: one value too many.
        {valuesLine("9", kFeatureLength, "1,5"), 4, "found 257 values"},
        {valuesLine("9", kFeatureLength - 2, "1,,5"), 4, "value 255 is empty"},
        {valuesLine("9", kFeatureLength - 1) + ",", 4, "value 256 is empty"},
        {"," + valuesLine("9", kFeatureLength - 1), 4, "the face id is empty"},
        {valuesLine("9", kFeatureLength, "++1"), 4, "is not a number"},
        {valuesLine("9", kFeatureLength, "nan"), 4, "value 256 \"nan\" is not finite"},
        {valuesLine("9", kFeatureLength, "-inf"), 4, "is not finite"},
        {valuesLine("9", kFeatureLength, "1e39"), 4, "out of the float range"},
        {valuesLine("9", kFeatureLength, "-1e39"), 4, "out of the float range"},
        {valuesLine("1", kFeatureLength), 4, "face id 1 was already given on line 2"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string text =
            "# header\n" + good + "\n\n" + cases[i].line + "\n" + goodLine(5) + "\n";
        const std::string message = errorOf(text);
        const std::string prefix = "faces.txt:" + std::to_string(cases[i].reportedLine) + ": ";
        // Position 0 means that the message starts with file and line; the fragment below may
        // stand anywhere after it.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << "case " << i << ": " << message;
        EXPECT_NE(message.find(cases[i].fragment), std::string::npos)
            << "case " << i << ": " << message;
    }
}

TEST(FeatureFile, LongTokensAreShortenedInMessages) {
    // The token takes the place of the id, so the message has to quote it. Quoted in full, its 500
    // characters alone would break the limit of 200.
    const std::string token(500, 'x');
    const std::string message = errorOf(valuesLine(token, kFeatureLength));
    // The dots stand inside the quotes, before the closing one.
    EXPECT_NE(message.find("...\""), std::string::npos) << message;
    EXPECT_LT(message.size(), 200u) << message;
}

TEST(FeatureFile, TextWithoutFacesIsRejected) {
    const char* cases[] = {"", "\n\n", "# only a comment\n   \n# another\n"};
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // No single line is at fault, so this message names the file without a line number.
        EXPECT_EQ(errorOf(cases[i]), "faces.txt: no faces (every line is blank or a comment)")
            << "case " << i;
    }
}

TEST(FeatureFile, MissingFileIsNamed) {
    try {
        // FAIL returns without throwing, so the catch below sees only what the reader throws.
        readFeatureFile("/nonexistent/dir/faces.txt");
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "/nonexistent/dir/faces.txt: cannot open the file for reading: " +
                      std::string(std::strerror(ENOENT)));
    }
    try {
        // A folder gets a message of its own, because on some systems opening one for reading
        // succeeds and only the reading fails.
        readFeatureFile(".");
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), ".: is a folder, not a file");
    }
}

TEST(FeatureFile, LabelledLinesCarryAPersonAfterTheId) {
    // insert(1, ...) puts the label right behind the id, which works because the ids here have a
    // single digit: "4 0.125" becomes "4 alice 0.125". The second line does the same with commas.
    const std::string text = "# id person values\n" + goodLine(4).insert(1, " alice") + "\n" +
                             goodLine(5, 1.0f, ",").insert(1, ",17") + "\r\n";
    const LabelledFeatures got = parseLabelledFeatures(text, "l.txt");
    ASSERT_EQ(got.faces.size(), 2u);
    // persons runs parallel to faces, and a label made of digits stays text.
    EXPECT_EQ(got.persons, (std::vector<std::string>{"alice", "17"}));
    EXPECT_EQ(got.faces[1].id, 5);
    EXPECT_EQ(got.faces[1].line, 3);
    // The same line without a label must give the same values, which shows that the label neither
    // replaces nor shifts one.
    EXPECT_EQ(got.faces[1].feature, parseFeatures(goodLine(5, 1.0f), "f").at(0).feature);

    // Without a label the first value, 0.125, is taken for it, which leaves 255 values. Two commas
    // in a row make the label empty. An id may not come twice even when the labels differ.
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {goodLine(4),
         "l.txt:1: expected a face id, a person label and 256 values, found 255 "
         "values after the label"},
        {"4",
         "l.txt:1: expected a face id, a person label and 256 values, found 0 values after "
         "the label"},
        {goodLine(4, 0.0f, ",").insert(1, ","), "l.txt:1: the person label is empty"},
        {goodLine(4).insert(1, " bob") + "\n" + goodLine(4).insert(1, " eve"),
         "l.txt:2: face id 4 was already given on line 1"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        try {
            parseLabelledFeatures(cases[i].text, "l.txt");
            // Unlike FAIL, ADD_FAILURE lets the loop go on to the remaining cases.
            ADD_FAILURE() << "case " << i << ": no error";
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), cases[i].expected) << "case " << i;
        }
    }
}

// Comma-separated dumps, with or without blanks, a byte-order mark and CRLF
// line ends read the same as the plain form.
TEST(FeatureFile, CsvBomAndCrlfReadLikePlainText) {
    const std::string plain = goodLine(4) + "\n" + goodLine(5, 1.0f) + "\n";
    const std::vector<FaceFeature> want = parseFeatures(plain, "plain");
    // A comma with blanks or tabs around it counts as one separator, not as a gap with an empty
    // value. In the last case the mark precedes a #, which must still start a comment.
    const std::string cases[] = {
        goodLine(4, 0.0f, ",") + "\n" + goodLine(5, 1.0f, ",") + "\n",
        goodLine(4, 0.0f, ", ") + "\r\n" + goodLine(5, 1.0f, " ,\t") + "\r\n",
        "\xEF\xBB\xBF" + goodLine(4, 0.0f, ",") + "\r\n" + goodLine(5, 1.0f) + "\r\n",
        "\xEF\xBB\xBF# exported\r\n" + plain,
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::vector<FaceFeature> got = parseFeatures(cases[i], "csv");
        ASSERT_EQ(got.size(), want.size()) << "case " << i;
        for (std::size_t f = 0; f < got.size(); ++f) {
            EXPECT_EQ(got[f].id, want[f].id) << "case " << i;
            EXPECT_EQ(got[f].feature, want[f].feature) << "case " << i;
        }
    }
    // A byte-order mark is skipped only at the start of the text.
    EXPECT_NE(errorOf(goodLine(4) + "\n\xEF\xBB\xBF" + goodLine(5)).find("faces.txt:2: face id"),
              std::string::npos);
}

TEST(FeatureFile, WrittenLinesReadBackBitExact) {
    // A fixed seed keeps the values the same in each run, so a failure can be repeated.
    XorShift64Star prng(20240601);
    std::string text;
    std::vector<std::vector<float>> written;
    // Values that a short decimal text easily loses: the sign of zero, the smallest normal and
    // subnormal numbers, the largest magnitude and a fraction without a finite binary form.
    const float special[] = {0.0f,
                             -0.0f,
                             std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::epsilon(),
                             1.0f / 3.0f};
    for (int face = 0; face < 20; ++face) {
        std::vector<float> feature;
        for (int k = 0; k < kFeatureLength; ++k) {
            // The special values fill the first places of face 0; its other places and the
            // remaining faces get random floats.
            if (face == 0 && k < static_cast<int>(sizeof special / sizeof special[0])) {
                feature.push_back(special[k]);
                continue;
            }
            feature.push_back(randomFiniteFloat(prng));
        }
        text += featureLine(face * 3, feature.data()) + "\n";
        written.push_back(feature);
    }
    const std::vector<FaceFeature> faces = parseFeatures(text, "f");
    ASSERT_EQ(faces.size(), written.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(faces[i].id, static_cast<int>(i) * 3);
        for (int k = 0; k < kFeatureLength; ++k) {
            // ASSERT stops at the first difference, where EXPECT could report up to 20 * 256 of
            // them.
            ASSERT_EQ(bits(faces[i].feature[k]), bits(written[i][k]))
                << "face " << i << " value " << k;
        }
    }
}

TEST(FeatureFile, OptionalColumnsNameTheFacesPicture) {
    // The columns may come in any order, separated by blanks or tabs. A rectangle can hold a
    // negative corner. Where none is given, hasRect is false and the four numbers are expected to
    // be 0.
    const struct {
        std::string columns;  // after the 256 values
        std::string image;
        bool hasRect;
        itf_tov_faceroi rect;
        std::string person;
    } cases[] = {
        {"", "", false, {}, ""},
        {" image=faces/a.png", "faces/a.png", false, {}, ""},
        {" image=p.png rect=10:-20:30:40 person=ann", "p.png", true, {10, -20, 30, 40}, "ann"},
        {"\tperson=bo image=/abs/p.png\trect=0:0:1:1  # comment",
         "/abs/p.png",
         true,
         {0, 0, 1, 1},
         "bo"},
        {" person=7", "", false, {}, "7"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::vector<FaceFeature> faces =
            parseFeatures(goodLine(3) + cases[i].columns + "\n", "faces.txt");
        ASSERT_EQ(faces.size(), 1u) << "case " << i;
        const FaceFeature& f = faces[0];
        // The key=value tokens must not count as values.
        EXPECT_EQ(f.feature.size(), static_cast<std::size_t>(kFeatureLength)) << "case " << i;
        // parseFeatures leaves a relative path as written; joining it to the file's folder shows
        // up only with readFeatureFile.
        EXPECT_EQ(f.image, cases[i].image) << "case " << i;
        EXPECT_EQ(f.hasRect, cases[i].hasRect) << "case " << i;
        EXPECT_EQ(f.rect.x, cases[i].rect.x) << "case " << i;
        EXPECT_EQ(f.rect.y, cases[i].rect.y) << "case " << i;
        EXPECT_EQ(f.rect.width, cases[i].rect.width) << "case " << i;
        EXPECT_EQ(f.rect.height, cases[i].rect.height) << "case " << i;
        EXPECT_EQ(f.person, cases[i].person) << "case " << i;
    }
}

TEST(FeatureFile, MalformedColumnsNameTheLine) {
    const struct {
        std::string columns;
        const char* fragment;
    } cases[] = {
        {" colour=red", "unknown column \"colour=red\""},
        {" image=", "has no value"},
        {" image=a.png image=b.png", "image= is given twice"},
        {" person=a person=b", "person= is given twice"},
        {" image=a.png rect=1:2:3:4 rect=1:2:3:4", "rect= is given twice"},
        {" rect=1:2:3:4", "rect= needs image="},
        {" image=a.png rect=1:2:3", "is not X:Y:W:H"},
        {" image=a.png rect=1:2:3:4:5", "is not X:Y:W:H"},
        {" image=a.png rect=1:2:3:x", "is not X:Y:W:H"},
        {" image=a.png rect=1:2:0:4", "is empty"},
        {" image=a.png rect=1:2:4:-4", "is empty"},
        {" image=a.png 0.5", "token \"0.5\" after the optional columns is not key=value"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string message = errorOf("# x\n" + goodLine(3) + cases[i].columns + "\n");
        EXPECT_EQ(message.rfind("faces.txt:2: ", 0), 0u) << "case " << i << ": " << message;
        EXPECT_NE(message.find(cases[i].fragment), std::string::npos)
            << "case " << i << ": " << message;
    }
    // A column among the values leaves the line short of values.
    const std::string shortLine = valuesLine("9", 100) + " image=a.png " + valuesLine("", 156);
    EXPECT_NE(errorOf(shortLine).find("found 100 values"), std::string::npos) << errorOf(shortLine);
}

TEST(FeatureFile, RelativeImagesAreFoundBesideTheFile) {
    const std::string dir = ::testing::TempDir() + "featureFileImages";
    std::filesystem::create_directories(dir + "/sub");
    const std::string path = dir + "/sub/faces.txt";
    // One relative path, one absolute path and one face without a picture.
    writeWholeFile(path, goodLine(1) + " image=pics/a.png\n" + goodLine(2) + " image=/abs/b.png\n" +
                             goodLine(3) + "\n");
    const std::vector<FaceFeature> faces = readFeatureFile(path);
    ASSERT_EQ(faces.size(), 3u);
    // The base is the folder of the feature file, dir/sub, not the working directory.
    EXPECT_EQ(faces[0].image, dir + "/sub/pics/a.png");
    EXPECT_EQ(faces[1].image, "/abs/b.png");
    // A missing image stays empty; joined to the folder it would look like a path.
    EXPECT_EQ(faces[2].image, "");
}

}  // namespace
}  // namespace fctool

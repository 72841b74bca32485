/*
 * Turns feature-file text into faces, strictly: the first thing that does not fit the format
 * throws an InputError with the file name and, for a bad line, its number. Text is cut into lines
 * and lines into tokens that are views of the caller's string, and a per-line parser converts the
 * tokens and builds the messages. The plain and the labelled format share one parsing loop, told
 * apart by whether a persons list is passed in. The plain file reader also resolves relative image
 * paths, and a separate function writes one face back as a line.
 */
#include "tools/featureFile.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "tools/inputError.h"
#include "tools/jsonFloat.h"

namespace fctool {
namespace {

// The carriage return counts as a blank, so the CR of a CRLF line end disappears with the other
// trailing blanks.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The fields of one line, the comment cut off: separated by blanks, or by a
// comma with blanks around it or not. An empty field between two commas, or
// before or after one, is kept as an empty token, which no parse accepts.
std::vector<std::string_view> tokens(std::string_view line) {
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> out;
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < line.size() && isBlank(line[i])) ++i;
    };
    skipBlanks();
    bool afterComma = false;
    while (i < line.size()) {
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i]) && line[i] != ',') ++i;
        // For an empty field i still equals start, which the outer condition keeps below
        // line.size(), so line[i] can be read. In "1, ,2" the second comma is met with afterComma
        // set, which gives "1", "" and "2".
        if (i > start || afterComma || line[i] == ',') out.push_back(line.substr(start, i - start));
        skipBlanks();
        afterComma = i < line.size() && line[i] == ',';
        if (afterComma) {
            ++i;
            skipBlanks();
            // After a trailing comma the outer loop ends at once, so the empty last field of "1,"
            // is added here.
            if (i == line.size()) out.push_back(line.substr(i, 0));
        }
    }
    return out;
}

// Shortens a token quoted in a message, so that a runaway token does not
// flood the terminal.
std::string quoted(std::string_view token) {
    constexpr std::size_t kMaxShown = 40;
    if (token.size() <= kMaxShown) return "\"" + std::string(token) + "\"";
    return "\"" + std::string(token.substr(0, kMaxShown)) + "...\"";
}

// Converts the tokens of one line. Each conversion either completes with a checked result or
// leaves through fail, which puts "name:line: " before the message.
class LineParser {
public:
    LineParser(const std::string& name, int line)
        : m_prefix(name + ":" + std::to_string(line) + ": ") {}

    [[noreturn]] void fail(const std::string& what) const { throw InputError(m_prefix + what); }

    int faceId(std::string_view token) const {
        int id = 0;
        const char* end = token.data() + token.size();
        // from_chars accepts a minus sign but no plus sign. It stops at the first character it
        // cannot use, so "12a" gives 12 with ptr short of end and is refused below.
        const auto [ptr, ec] = std::from_chars(token.data(), end, id);
        if (ec == std::errc::result_out_of_range)
            fail("face id " + quoted(token) + " is out of the int range");
        if (token.empty()) fail("the face id is empty");
        if (ec != std::errc() || ptr != end)
            fail("face id " + quoted(token) + " is not an integer");
        return id;
    }

    // index is 1-based, as the message counts values.
    float value(std::string_view token, std::size_t index) const {
        float x = 0.0f;
        const char* end = token.data() + token.size();
        // from_chars takes no '+'; the C functions do, so people write it.
        const char* begin = token.data();
        // The plus is skipped only before something other than a sign. Otherwise "+-1" would be
        // read as -1.
        if (token.size() > 1 && token[0] == '+' && token[1] != '-' && token[1] != '+') ++begin;
        const auto [ptr, ec] = std::from_chars(begin, end, x);
        if (token.empty()) fail("value " + std::to_string(index) + " is empty");
        const std::string which = "value " + std::to_string(index) + " " + quoted(token);
        if (ec == std::errc::result_out_of_range) fail(which + " is out of the float range");
        if (ec != std::errc() || ptr != end) fail(which + " is not a number");
        // from_chars also reads "inf" and "nan" as numbers, so they have to be turned away here.
        if (!std::isfinite(x)) fail(which + " is not finite");
        return x;
    }

    // One optional key=value column into face.
    void column(std::string_view token, FaceFeature& face) const {
        // Splits at the first '=', so a path may contain more of them: "image=a=b.png" gives
        // a=b.png. The token must have one, which the caller checks with isColumn.
        const std::size_t eq = token.find('=');
        const std::string_view key = token.substr(0, eq);
        const std::string_view value = token.substr(eq + 1);
        // Refusing empty values also lets the checks below take a non-empty image or person to
        // mean that the key was seen before.
        if (value.empty()) fail("column " + quoted(token) + " has no value");
        if (key == "image") {
            if (!face.image.empty()) fail("image= is given twice");
            face.image = std::string(value);
        } else if (key == "person") {
            if (!face.person.empty()) fail("person= is given twice");
            face.person = std::string(value);
        } else if (key == "rect") {
            if (face.hasRect) fail("rect= is given twice");
            face.rect = rectangle(value);
            face.hasRect = true;
        } else {
            fail("unknown column " + quoted(token) + " (image=, rect= or person=)");
        }
    }

private:
    itf_tov_faceroi rectangle(std::string_view text) const {
        int v[4] = {0, 0, 0, 0};
        const char* p = text.data();
        const char* end = text.data() + text.size();
        for (int k = 0; k < 4; ++k) {
            const auto [next, ec] = std::from_chars(p, end, v[k]);
            const bool last = k == 3;
            // The first three numbers must be followed by ':' and the fourth by the end of the
            // text. next == end is tested before *next, which would otherwise read past the end of
            // "10:20".
            if (ec != std::errc() || (last ? next != end : next == end || *next != ':')) {
                fail("rect=" + std::string(text) + " is not X:Y:W:H in whole pixels");
            }
            p = last ? next : next + 1;
        }
        if (v[2] <= 0 || v[3] <= 0) fail("rect=" + std::string(text) + " is empty");
        return itf_tov_faceroi{v[0], v[1], v[2], v[3]};
    }

    std::string m_prefix;
};

// No number contains '=', so the first token that has one ends the values of a line.
bool isColumn(std::string_view token) { return token.find('=') != std::string_view::npos; }

}  // namespace

namespace {

// Longer than any face line (256 values of 25 characters, an image path of
// 4096): the bound keeps a file of one huge line from being split into
// millions of tokens.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The lines of a feature file; with persons, each line has a person label
// after the face id, collected in persons.
std::vector<FaceFeature> parseFaceLines(const std::string& text, const std::string& name,
                                        std::vector<std::string>* persons) {
    std::vector<FaceFeature> faces;
    std::map<int, int> lineOfId;
    std::string_view rest(text);
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // UTF-8, written by some editors
    if (rest.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        rest.remove_prefix(kByteOrderMark.size());
    const std::size_t first = persons != nullptr ? 2 : 1;  // tokens before the values
    int lineNumber = 0;
    while (!rest.empty()) {
        ++lineNumber;
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        if (line.size() > kMaxLineBytes) {
            LineParser(name, lineNumber)
                .fail("the line is longer than " + std::to_string(kMaxLineBytes) +
                      " bytes; a face line is a few thousand");
        }
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

        const std::vector<std::string_view> parts = tokens(line);
        // Blank and comment lines were counted already, so line numbers in messages match the
        // file.
        if (parts.empty()) continue;
        const LineParser parser(name, lineNumber);
        std::size_t values = first;  // one past the last value; key=value columns follow
        while (values < parts.size() && !isColumn(parts[values])) ++values;
        // values must be 257 here, or 258 with a label. Passing this check also means that
        // parts[0], and parts[1] with a label, exist.
        if (values != kFeatureLength + first) {
            const std::size_t found = parts.size() < first ? 0 : values - first;
            parser.fail(std::string(persons ? "expected a face id, a person label and "
                                            : "expected a face id and ") +
                        std::to_string(kFeatureLength) + " values, found " + std::to_string(found) +
                        (persons ? " values after the label" : " values after the first token"));
        }
        FaceFeature face;
        face.id = parser.faceId(parts[0]);
        face.line = lineNumber;
        if (persons != nullptr) {
            if (parts[1].empty()) parser.fail("the person label is empty");
            // The face itself is appended to faces in the same pass, and a failed check in between
            // throws, so persons and faces stay in step.
            persons->emplace_back(parts[1]);
        }
        face.feature.reserve(kFeatureLength);
        for (std::size_t i = first; i < values; ++i)
            face.feature.push_back(parser.value(parts[i], i - first + 1));
        for (std::size_t i = values; i < parts.size(); ++i) {
            if (!isColumn(parts[i])) {
                parser.fail("token " + quoted(parts[i]) +
                            " after the optional columns is not key=value");
            }
            parser.column(parts[i], face);
        }
        // Checked after the loop, since image= may come after rect=.
        if (face.hasRect && face.image.empty()) parser.fail("rect= needs image=");
        // emplace keeps the first entry on a duplicate, so seen->second is the line where the id
        // first appeared.
        const auto [seen, fresh] = lineOfId.emplace(face.id, lineNumber);
        if (!fresh) {
            parser.fail("face id " + std::to_string(face.id) + " was already given on line " +
                        std::to_string(seen->second));
        }
        faces.push_back(std::move(face));
    }
    if (faces.empty()) throw InputError(name + ": no faces (every line is blank or a comment)");
    return faces;
}

}  // namespace

std::vector<FaceFeature> parseFeatures(const std::string& text, const std::string& name) {
    return parseFaceLines(text, name, nullptr);
}

LabelledFeatures parseLabelledFeatures(const std::string& text, const std::string& name) {
    LabelledFeatures out;
    out.faces = parseFaceLines(text, name, &out.persons);
    return out;
}

LabelledFeatures readLabelledFeatureFile(const std::string& path) {
    return parseLabelledFeatures(readWholeFile(path), path);
}

std::vector<FaceFeature> readFeatureFile(const std::string& path) {
    std::vector<FaceFeature> faces = parseFeatures(readWholeFile(path), path);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    for (FaceFeature& face : faces) {
        if (!face.image.empty() && std::filesystem::path(face.image).is_relative()) {
            // With the file data/set/f.txt, "../img/a.png" becomes data/img/a.png. The ".." is
            // resolved on the text alone, without looking at the disk. A file named without a
            // folder has an empty parent, which leaves the path relative to the working directory.
            face.image = (folder / face.image).lexically_normal().string();
        }
    }
    return faces;
}

// feature must point to kFeatureLength floats, as no length is passed. The line has the plain
// form, without label or columns.
std::string featureLine(int id, const float* feature) {
    std::string line = std::to_string(id);
    for (int k = 0; k < kFeatureLength; ++k) {
        line += ' ';
        line += floatText(feature[k]);
    }
    return line;
}

}  // namespace fctool

// Fuzzer of the command-line tool's parsers: the feature file (plain or
// labelled) and the JSON cluster report. The first byte picks the parser
// (modulo 3: features, report, labelled features), the rest is the text.
// A parse either fails with an InputError whose message names the file, or
// succeeds, and then what it read, written out and parsed again, comes back
// bit for bit. Any other exception escapes and counts as a crash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "tools/clusterReport.h"
#include "tools/featureFile.h"
#include "tools/inputError.h"

namespace {

bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// A refusal names the file first.
void checkRefusal(const fctool::InputError& e, const std::string& name) {
    const std::string message = e.what();
    FUZZ_CHECK(message.compare(0, name.size() + 1, name + ":") == 0);
    FUZZ_CHECK(message.size() > name.size() + 2);
}

// Runs parse; a refusal's message is checked, and then false.
template <typename Parse>
bool parses(const std::string& name, Parse parse) {
    try {
        parse();
        return true;
    } catch (const fctool::InputError& e) {
        checkRefusal(e, name);
        return false;
    }
}

void featureFile(const std::string& text) {
    std::vector<fctool::FaceFeature> faces;
    if (!parses("f.txt", [&] { faces = fctool::parseFeatures(text, "f.txt"); })) return;
    FUZZ_CHECK(!faces.empty());
    std::string written;
    for (const fctool::FaceFeature& face : faces) {
        FUZZ_CHECK(face.feature.size() == static_cast<std::size_t>(fctool::kFeatureLength));
        written += fctool::featureLine(face.id, face.feature.data()) + "\n";
    }
    const std::vector<fctool::FaceFeature> again = fctool::parseFeatures(written, "again.txt");
    FUZZ_CHECK(again.size() == faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        FUZZ_CHECK(again[i].id == faces[i].id);
        FUZZ_CHECK(sameFloats(again[i].feature, faces[i].feature));
    }
}

void labelledFeatureFile(const std::string& text) {
    fctool::LabelledFeatures parsed;
    if (!parses("l.txt", [&] { parsed = fctool::parseLabelledFeatures(text, "l.txt"); })) return;
    FUZZ_CHECK(parsed.persons.size() == parsed.faces.size());
    std::string written;
    for (std::size_t i = 0; i < parsed.faces.size(); ++i) {
        std::string line = fctool::featureLine(parsed.faces[i].id, parsed.faces[i].feature.data());
        line.insert(line.find(' '), " " + parsed.persons[i]);
        written += line + "\n";
    }
    const fctool::LabelledFeatures again = fctool::parseLabelledFeatures(written, "again.txt");
    FUZZ_CHECK(again.persons == parsed.persons);
    FUZZ_CHECK(again.faces.size() == parsed.faces.size());
    for (std::size_t i = 0; i < parsed.faces.size(); ++i) {
        FUZZ_CHECK(again.faces[i].id == parsed.faces[i].id);
        FUZZ_CHECK(sameFloats(again.faces[i].feature, parsed.faces[i].feature));
    }
}

void report(const std::string& text) {
    fctool::ClusterReport parsed;
    if (!parses("r.json", [&] { parsed = fctool::parseReport(text, "r.json"); })) return;
    const std::string written = fctool::formatReport(parsed);
    const fctool::ClusterReport again = fctool::parseReport(written, "again.json");
    FUZZ_CHECK(again.size() == parsed.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        FUZZ_CHECK(again[i].id == parsed[i].id);
        FUZZ_CHECK(again[i].members == parsed[i].members);
        FUZZ_CHECK(again[i].representativeId == parsed[i].representativeId);
        FUZZ_CHECK(sameFloats(again[i].feature, parsed[i].feature));
    }
    FUZZ_CHECK(fctool::formatReport(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            featureFile(text);
            break;
        case 1:
            report(text);
            break;
        default:
            labelledFeatureFile(text);
            break;
    }
    return 0;
}

// The gallery's file: JSON, one face or person a line.
//   {"format": "fc-gallery", "version": 1, "nextPerson": 7,
//    "faces": [{"id": 4, "feature": [256 floats], "pinned": 2, "rejected": [1],
//               "tries": 1, "photo": "a/b.jpg", "rect": [x, y, w, h]}, ...],
//    "persons": [{"id": 2, "label": "Ann", "members": [4, 9], "sum": [256 floats]}, ...],
//    "apart": [[1, 2]], "aliases": [[5, 2]]}
// "pinned", "rejected", "tries", "photo" (with "rect") and "label" are left
// out when unset; "tries" counts the batches that loaded an unclustered face;
// "photo" and "rect" say where the face was found. Floats are single
// precision, written in their shortest exact form and read straight into a
// float, so a saved gallery loads bit for bit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "fileio/FileLock.h"
#include "fileio/userFile.h"
#include "gallery/FaceGallery.h"

namespace fcgallery {
namespace {

using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, float>;

constexpr const char* kFormatName = "fc-gallery";
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// Whether v is a whole number from least to most, and then its value. The
// parser keeps numbers above INT64_MAX unsigned and the others signed; each
// is compared in its own type, so that no value wraps into the range.
bool inRange(const Json& v, int least, int most, int& out) {
    if (v.is_number_unsigned()) {
        const std::uint64_t x = v.get<std::uint64_t>();
        if (most < 0 || x > static_cast<std::uint64_t>(most)) return false;
        out = static_cast<int>(x);
        return x >= static_cast<std::uint64_t>(std::max(least, 0));
    }
    if (!v.is_number_integer()) return false;
    const std::int64_t x = v.get<std::int64_t>();
    if (x < least || x > most) return false;
    out = static_cast<int>(x);
    return true;
}

std::string rangeText(int least, int most) {
    if (least == kIntMin && most == kIntMax) return " in the int range";
    return " from " + std::to_string(least) + " to " + std::to_string(most);
}

// Reads fields of one JSON object, each failure a GalleryError naming the
// file and the place.
class Reader {
public:
    // m_file is held by reference, so the string passed as file must outlive the Reader; where is
    // copied because callers build it on the spot. It carries its own trailing ": ", which lets an
    // empty where stand for the whole file.
    Reader(const std::string& file, std::string where) : m_file(file), m_where(std::move(where)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw GalleryError(m_file + ": " + m_where + what);
    }
    // The caller builds what even when ok holds, so its expression must be valid in both cases.
    void require(bool ok, const std::string& what) const {
        if (!ok) fail(what);
    }

    /// The field as an int from least to most.
    int integer(const Json& j, const char* field, int least = kIntMin, int most = kIntMax) const {
        const Json& v = member(j, field);
        int x = 0;
        require(inRange(v, least, most, x),
                std::string("\"") + field + "\" must be a whole number" + rangeText(least, most));
        return x;
    }
    /// A list of ints, each from least to most.
    std::vector<int> integers(const Json& j, const char* field, int least,
                              int most = kIntMax) const {
        const Json& v = member(j, field);
        require(v.is_array(), std::string("\"") + field + "\" must be a list");
        std::vector<int> out;
        for (const Json& item : v) {
            int x = 0;
            require(
                inRange(item, least, most, x),
                std::string("\"") + field + "\" must hold whole numbers" + rangeText(least, most));
            out.push_back(x);
        }
        return out;
    }
    /// A list of pairs of ints from least up.
    std::vector<std::pair<int, int>> pairs(const Json& j, const char* field, int least) const {
        const Json& v = member(j, field);
        require(v.is_array(), std::string("\"") + field + "\" must be a list");
        std::vector<std::pair<int, int>> out;
        for (const Json& pair : v) {
            int a = 0;
            int b = 0;
            require(pair.is_array() && pair.size() == 2 && inRange(pair[0], least, kIntMax, a) &&
                        inRange(pair[1], least, kIntMax, b),
                    std::string("\"") + field + "\" must hold pairs of whole numbers" +
                        rangeText(least, kIntMax));
            out.emplace_back(a, b);
        }
        return out;
    }
    std::vector<float> feature(const Json& j, const char* field) const {
        const Json& v = member(j, field);
        require(v.is_array() && v.size() == static_cast<std::size_t>(kFeatureLength),
                std::string("\"") + field + "\" must hold " + std::to_string(kFeatureLength) +
                    " numbers");
        std::vector<float> out;
        out.reserve(kFeatureLength);
        for (const Json& x : v) {
            require(x.is_number() && std::isfinite(x.get<float>()),
                    std::string("\"") + field + "\" must hold finite numbers");
            out.push_back(x.get<float>());
        }
        return out;
    }
    const Json& member(const Json& j, const char* field) const {
        require(j.is_object(), "must be an object");
        const auto it = j.find(field);
        if (it == j.end()) fail(std::string("\"") + field + "\" is missing");
        return *it;
    }

private:
    const std::string& m_file;
    std::string m_where;
};

// Json's number type is float, so 0.1f is written as 0.1 and not with the extra digits it gets
// when widened to double. Starting from array() makes an empty vector [] instead of null.
Json floats(const std::vector<float>& values) {
    Json a = Json::array();
    for (float x : values) a.push_back(x);
    return a;
}

}  // namespace

std::string FaceGallery::toJson() const {
    std::string out = "{\"format\": \"" + std::string(kFormatName) +
                      "\", \"version\": " + std::to_string(kFormatVersion) +
                      ", \"nextPerson\": " + std::to_string(m_nextPerson) + ",\n\"faces\": [";
    const char* separator = "\n";
    for (const auto& [id, f] : m_faces) {
        Json j = {{"id", id}, {"feature", floats(f.feature)}};
        if (f.pinned != kNoPerson) j["pinned"] = f.pinned;
        if (f.tries != 0) j["tries"] = f.tries;
        if (!f.rejected.empty())
            j["rejected"] = std::vector<int>(f.rejected.begin(), f.rejected.end());
        if (!f.source.photo.empty()) {
            j["photo"] = f.source.photo;
            j["rect"] = {f.source.x, f.source.y, f.source.width, f.source.height};
        }
        out += separator + j.dump();
        separator = ",\n";
    }
    out += "],\n\"persons\": [";
    separator = "\n";
    for (const auto& [id, p] : m_persons) {
        Json j = {{"id", id}, {"members", p.members}, {"sum", floats(p.sum)}};
        if (!p.label.empty()) j["label"] = p.label;
        out += separator + j.dump();
        separator = ",\n";
    }
    Json apart = Json::array();
    for (const auto& [a, b] : m_apart) apart.push_back({a, b});
    Json aliases = Json::array();
    for (const auto& [a, b] : m_aliases) aliases.push_back({a, b});
    out += "],\n\"apart\": " + apart.dump() + ",\n\"aliases\": " + aliases.dump() + "}\n";
    return out;
}

FaceGallery FaceGallery::fromJson(const std::string& text, const std::string& name) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw GalleryError(name + ": not a gallery file (malformed JSON at byte " +
                           std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception&) {
        // A number beyond float, for one.
        throw GalleryError(name + ": not a gallery file (malformed JSON: a number out of range)");
    }
    const Reader top(name, "");
    top.require(root.is_object() && root.contains("format") && root["format"].is_string() &&
                    root["format"].get<std::string>() == kFormatName,
                "not a gallery file (no \"format\": \"" + std::string(kFormatName) + "\")");
    const int version = top.integer(root, "version");
    if (version > kFormatVersion) {
        top.fail("written in gallery format version " + std::to_string(version) +
                 ", newer than this program reads (version " + std::to_string(kFormatVersion) +
                 "); use a newer program");
    }
    top.require(version == kFormatVersion, "gallery format version " + std::to_string(version) +
                                               " is not one this program knows (it reads version " +
                                               std::to_string(kFormatVersion) + ")");

    FaceGallery g;
    g.m_nextPerson = top.integer(root, "nextPerson", 0);
    const Json& faces = top.member(root, "faces");
    const Json& persons = top.member(root, "persons");
    top.require(faces.is_array() && persons.is_array(), "\"faces\" and \"persons\" must be lists");
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const Reader r(name, "face " + std::to_string(i) + ": ");
        const Json& j = faces[i];
        const int id = r.integer(j, "id");
        r.require(g.m_faces.count(id) == 0, "face id " + std::to_string(id) + " is given twice");
        Face& f = g.m_faces[id];
        f.feature = r.feature(j, "feature");
        if (j.contains("pinned")) f.pinned = r.integer(j, "pinned", 0);
        if (j.contains("tries")) f.tries = r.integer(j, "tries", 0);
        if (j.contains("rejected")) {
            const std::vector<int> rejected = r.integers(j, "rejected", 0);
            f.rejected.insert(rejected.begin(), rejected.end());
        }
        if (j.contains("photo") || j.contains("rect")) {
            r.require(j.contains("photo") && j["photo"].is_string() &&
                          !j["photo"].get<std::string>().empty(),
                      "\"photo\" must be text, given with \"rect\"");
            const std::vector<int> rect = r.integers(j, "rect", std::numeric_limits<int>::min());
            r.require(rect.size() == 4 && rect[2] > 0 && rect[3] > 0,
                      "\"rect\" must hold x, y, width and height, width and height > 0");
            f.source = {j["photo"].get<std::string>(), rect[0], rect[1], rect[2], rect[3]};
        }
    }
    for (std::size_t i = 0; i < persons.size(); ++i) {
        const Reader r(name, "person " + std::to_string(i) + ": ");
        const Json& j = persons[i];
        const int id = r.integer(j, "id", 0);
        r.require(id < g.m_nextPerson,
                  "person id " + std::to_string(id) + " must be below \"nextPerson\"");
        r.require(g.m_persons.count(id) == 0,
                  "person id " + std::to_string(id) + " is given twice");
        Person& p = g.m_persons[id];
        p.members = r.integers(j, "members", kIntMin);
        p.sum = r.feature(j, "sum");
        if (j.contains("label")) {
            r.require(j["label"].is_string(), "\"label\" must be text");
            p.label = j["label"].get<std::string>();
            const std::string problem = labelProblem(p.label);
            r.require(problem.empty(), "\"label\" " + problem);
        }
        for (int faceId : p.members) {
            const auto f = g.m_faces.find(faceId);
            r.require(f != g.m_faces.end(), "member " + std::to_string(faceId) + " is no face");
            r.require(f->second.person == kNoPerson,
                      "face " + std::to_string(faceId) + " is in two persons");
            f->second.person = id;
        }
    }
    for (const auto& [a, b] : top.pairs(root, "apart", 0)) {
        top.require(a < b && g.m_persons.count(a) != 0 && g.m_persons.count(b) != 0,
                    "\"apart\" must pair two persons, lower id first");
        g.m_apart.insert({a, b});
    }
    for (const auto& [a, b] : top.pairs(root, "aliases", 0)) {
        top.require(
            a >= 0 && a < g.m_nextPerson && g.m_persons.count(a) == 0 && g.m_aliases.count(a) == 0,
            "alias " + std::to_string(a) + " must be a retired person id, given once");
        g.m_aliases[a] = b;
    }
    // Every alias ends at a person, and every decision names one.
    for (const auto& [a, b] : g.m_aliases) {
        int id = b;
        for (std::size_t steps = 0; g.m_aliases.count(id) != 0; ++steps) {
            top.require(steps < g.m_aliases.size(), "alias " + std::to_string(a) + " loops");
            id = g.m_aliases.at(id);
        }
        top.require(g.m_persons.count(id) != 0,
                    "alias " + std::to_string(a) + " leads to no person");
    }
    for (const auto& [id, f] : g.m_faces) {
        if (f.person == kNoPerson) g.m_unclustered.insert(id);
        if (f.pinned != kNoPerson || !f.rejected.empty()) g.m_decided.insert(id);
        top.require(f.pinned == kNoPerson || g.m_persons.count(f.pinned) != 0,
                    "face " + std::to_string(id) + " is pinned to no person");
        for (int r : f.rejected)
            top.require(g.m_persons.count(r) != 0,
                        "face " + std::to_string(id) + " rejects no person");
    }
    return g;
}

void FaceGallery::save(const std::string& path) const {
    const std::string text = toJson();
    try {
        fcfile::writeFileAtomically(path, text);
    } catch (const fcfile::FileError& e) {
        throw GalleryError(e.what());
    }
}

FaceGallery FaceGallery::load(const std::string& path) {
    std::string text;
    try {
        text = fcfile::readFile(path, fcfile::ReadLimits{kMaxFileBytes, true});
    } catch (const fcfile::FileError& e) {
        throw GalleryError(e.what());
    }
    return fromJson(text, path);
}

std::string labelProblem(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "%04X", byte);
            return std::string("holds a control character (U+") + code + ")";
        }
    }
    try {
        static_cast<void>(Json(text).dump());
    } catch (const nlohmann::json::type_error&) {
        return "is not UTF-8 text";
    }
    return "";
}

GalleryLock::GalleryLock(const std::string& path, std::chrono::milliseconds wait) {
    try {
        m_lock =
            std::make_unique<fcfile::FileLock>(fcfile::followLinks(path) + ".lock", path, wait);
    } catch (const fcfile::FileError& e) {
        throw GalleryError(e.what());
    }
}

GalleryLock::~GalleryLock() = default;
GalleryLock::GalleryLock(GalleryLock&&) noexcept = default;
GalleryLock& GalleryLock::operator=(GalleryLock&&) noexcept = default;

}  // namespace fcgallery

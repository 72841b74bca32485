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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gallery/FaceGallery.h"

namespace fcgallery {
namespace {

using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, float>;

constexpr const char* kFormatName = "fc-gallery";

// Reads fields of one JSON object, each failure a GalleryError naming the
// file and the place.
class Reader {
public:
    Reader(const std::string& file, std::string where) : m_file(file), m_where(std::move(where)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw GalleryError(m_file + ": " + m_where + what);
    }
    void require(bool ok, const std::string& what) const {
        if (!ok) fail(what);
    }

    int integer(const Json& j, const char* field) const {
        const Json& v = member(j, field);
        require(v.is_number_integer(), std::string("\"") + field + "\" must be a whole number");
        const std::int64_t x = v.get<std::int64_t>();
        require(x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max(),
                std::string("\"") + field + "\" is out of range");
        return static_cast<int>(x);
    }
    /// A list of ints, each at least least.
    std::vector<int> integers(const Json& j, const char* field, int least) const {
        const Json& v = member(j, field);
        require(v.is_array(), std::string("\"") + field + "\" must be a list");
        std::vector<int> out;
        for (const Json& x : v) {
            require(x.is_number_integer() && x.get<std::int64_t>() >= least &&
                        x.get<std::int64_t>() <= std::numeric_limits<int>::max(),
                    std::string("\"") + field + "\" must hold whole numbers from " +
                        std::to_string(least));
            out.push_back(static_cast<int>(x.get<std::int64_t>()));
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

Json floats(const std::vector<float>& values) {
    Json a = Json::array();
    for (float x : values) a.push_back(x);
    return a;
}

std::string errnoText() { return std::strerror(errno); }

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
    g.m_nextPerson = top.integer(root, "nextPerson");
    top.require(g.m_nextPerson >= 0, "\"nextPerson\" must be 0 or more");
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
        if (j.contains("pinned")) f.pinned = r.integer(j, "pinned");
        if (j.contains("tries")) f.tries = r.integer(j, "tries");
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
        const int id = r.integer(j, "id");
        r.require(id >= 0 && id < g.m_nextPerson,
                  "person id " + std::to_string(id) + " must be from 0 to below \"nextPerson\"");
        r.require(g.m_persons.count(id) == 0,
                  "person id " + std::to_string(id) + " is given twice");
        Person& p = g.m_persons[id];
        p.members = r.integers(j, "members", std::numeric_limits<int>::min());
        p.sum = r.feature(j, "sum");
        if (j.contains("label")) {
            r.require(j["label"].is_string(), "\"label\" must be text");
            p.label = j["label"].get<std::string>();
        }
        for (int faceId : p.members) {
            const auto f = g.m_faces.find(faceId);
            r.require(f != g.m_faces.end(), "member " + std::to_string(faceId) + " is no face");
            r.require(f->second.person == kNoPerson,
                      "face " + std::to_string(faceId) + " is in two persons");
            f->second.person = id;
        }
    }
    const auto pairs = [&](const char* field) {
        std::vector<std::pair<int, int>> out;
        const Json& list = top.member(root, field);
        top.require(list.is_array(), std::string("\"") + field + "\" must be a list");
        for (const Json& pair : list) {
            top.require(pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() &&
                            pair[1].is_number_integer(),
                        std::string("\"") + field + "\" must hold pairs of whole numbers");
            out.emplace_back(pair[0].get<int>(), pair[1].get<int>());
        }
        return out;
    };
    for (const auto& [a, b] : pairs("apart")) {
        top.require(a < b && g.m_persons.count(a) != 0 && g.m_persons.count(b) != 0,
                    "\"apart\" must pair two persons, lower id first");
        g.m_apart.insert({a, b});
    }
    for (const auto& [a, b] : pairs("aliases")) {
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
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw GalleryError(path + ": cannot create a temporary file beside it: " + errnoText());
    const auto failed = [&](const std::string& what) {
        const std::string reason = errnoText();
        close(fd);
        unlink(temp.c_str());
        return GalleryError(path + ": " + what + ": " + reason);
    };
    // mkstemp makes the file private; a gallery is an ordinary file.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) throw failed("cannot set the file mode");
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw failed("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) throw failed("cannot flush to disk");
    if (close(fd) != 0) {
        const std::string reason = errnoText();
        unlink(temp.c_str());
        throw GalleryError(path + ": cannot write: " + reason);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string reason = errnoText();
        unlink(temp.c_str());
        throw GalleryError(path + ": cannot replace: " + reason);
    }
    // The rename itself reaches the disk with the folder.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

FaceGallery FaceGallery::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw GalleryError(path + ": cannot read: " + errnoText());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw GalleryError(path + ": cannot read: " + errnoText());
    return fromJson(text.str(), path);
}

}  // namespace fcgallery

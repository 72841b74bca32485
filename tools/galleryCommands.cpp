#include "tools/galleryCommands.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>

#include "gallery/FaceGallery.h"
#include "tools/commandLine.h"
#include "tools/engineSession.h"
#include "tools/featureFile.h"
#include "tools/gallerySheet.h"
#include "tools/inputError.h"
#include "tools/rgbImage.h"

namespace fctool {
namespace {

using fcgallery::FaceGallery;

const char* const kVerbs[] = {"add",   "persons",     "rename", "move",
                              "merge", "consolidate", "export", "sheet"};

struct BadCommandLine {
    std::string message;
};

// The verb's options, each --name VALUE.
class VerbOptions {
public:
    VerbOptions(const std::vector<std::string>& args, std::initializer_list<const char*> allowed) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            bool known = a == "--gallery" || a == "--model-config";
            for (const char* name : allowed) known = known || a == name;
            if (!known)
                throw BadCommandLine{
                    (a.rfind("--", 0) == 0 ? "unknown option " : "unexpected argument ") + a +
                    " for gallery " + args[0]};
            if (i + 1 >= args.size()) throw BadCommandLine{a + " needs a value"};
            m_values[a] = args[++i];
        }
        if (!has("--gallery")) throw BadCommandLine{"gallery " + args[0] + " needs --gallery FILE"};
    }
    bool has(const std::string& name) const { return m_values.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = "") const {
        const auto it = m_values.find(name);
        return it == m_values.end() ? fallback : it->second;
    }
    std::string required(const std::string& name, const std::string& verb) const {
        if (!has(name)) throw BadCommandLine{"gallery " + verb + " needs " + name};
        return text(name);
    }
    int number(const std::string& name, const std::string& verb) const {
        const std::string v = required(name, verb);
        int x = 0;
        const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
            throw BadCommandLine{name + " needs a whole number, not " + v};
        return x;
    }

private:
    std::map<std::string, std::string> m_values;
};

// access() rather than stat(): a 32-bit stat fails with EOVERFLOW on large
// inode numbers, which would look like a missing file and start over.
bool exists(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return true;
    if (errno == ENOENT) return false;
    throw InputError(path + ": cannot be read: " + std::strerror(errno));
}

std::string csvField(const std::string& s);

// The photo and rect (x:y:w:h) columns of a face; empty when unknown.
std::string sourceFields(const FaceGallery& g, int face) {
    const fcgallery::FaceSource& s = g.source(face);
    if (s.photo.empty()) return ",";
    return csvField(s.photo) + "," + std::to_string(s.x) + ":" + std::to_string(s.y) + ":" +
           std::to_string(s.width) + ":" + std::to_string(s.height);
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

}  // namespace

std::string galleryReportText(const fcgallery::RequestReport& r, const FaceGallery& g) {
    std::ostringstream s;
    s << r.faces << " faces in one request (" << r.matchingPairs << " face pairs, about "
      << (r.estimatedBytes >> 20) << " MiB, " << r.seconds << " s); " << g.persons().size()
      << " persons, " << r.newPersons << " new; " << r.unclustered << " faces unclustered\n";
    if (r.reloaded > 0) s << r.reloaded << " unclustered faces were tried again\n";
    if (r.movedFaces > 0) s << r.movedFaces << " faces changed person\n";
    for (const fcgallery::Fusion& f : r.fusions)
        s << "person " << f.absorbed << " is now person " << f.survivor << "\n";
    for (const fcgallery::Conflict& c : r.conflicts) {
        s << "persons " << c.first << " and " << c.second
          << " look alike but are kept apart (both named, or split by you); "
             "gallery merge joins them\n";
    }
    return s.str();
}

bool isGalleryVerb(const std::string& word) {
    for (const char* v : kVerbs)
        if (word == v) return true;
    return false;
}

int runGalleryFileCommand(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err, bool progress) {
    const std::string verb = args.empty() ? "" : args[0];
    try {
        VerbOptions o = [&] {
            if (verb == "add") return VerbOptions(args, {"--features"});
            if (verb == "rename") return VerbOptions(args, {"--person", "--label"});
            if (verb == "move") return VerbOptions(args, {"--face", "--to"});
            if (verb == "merge") return VerbOptions(args, {"--into", "--from"});
            if (verb == "export") return VerbOptions(args, {"--out"});
            if (verb == "sheet") return VerbOptions(args, {"--person", "--out"});
            if (verb == "persons" || verb == "consolidate") return VerbOptions(args, {});
            throw BadCommandLine{"unknown gallery command " + verb};
        }();
        const std::string path = o.text("--gallery");
        const fcgallery::Progress show = [&](const char* step, std::size_t done,
                                             std::size_t total) {
            err << "\rgallery: " << step << " " << done << "/" << total << "      " << std::flush;
            if (std::string(step) == "map" && done == total)
                err << "\r" << std::string(40, ' ') << "\r";
        };
        const fcgallery::Progress none;
        const std::string modelConfig = o.text("--model-config", kDefaultModelConfig);

        if (verb == "add") {
            const std::vector<FaceFeature> faces = readFeatureFile(o.required("--features", verb));
            FaceGallery g = exists(path) ? FaceGallery::load(path) : FaceGallery();
            std::vector<fcgallery::NewFace> batch;
            for (const FaceFeature& f : faces) batch.push_back({f.id, f.feature});
            EngineSession session(modelConfig);
            const fcgallery::RequestReport r =
                g.addBatch(session.engine(), batch, progress ? show : none);
            g.save(path);
            out << "added " << faces.size() << " faces: " << galleryReportText(r, g);
            return 0;
        }
        FaceGallery g = FaceGallery::load(path);
        if (verb == "persons") {
            for (const fcgallery::PersonView& p : g.persons()) {
                // With a photo, the label's column is there also when empty,
                // so the photo is always the fourth.
                const std::string photo = representativePhoto(g, p);
                out << "person " << p.id << "\t" << p.faces.size() << " faces"
                    << (p.label.empty() && photo.empty() ? "" : "\t" + p.label)
                    << (photo.empty() ? "" : "\t" + photo) << "\n";
            }
            out << "unclustered\t" << g.unclustered().size() << " faces\n";
        } else if (verb == "rename") {
            const int id = g.rename(o.number("--person", verb), o.required("--label", verb));
            g.save(path);
            out << "person " << id
                << (g.person(id).label.empty() ? " has no label\n"
                                               : " is " + g.person(id).label + "\n");
        } else if (verb == "move") {
            const std::string to = o.required("--to", verb);
            const int target = to == "new"    ? fcgallery::kNewPerson
                               : to == "none" ? fcgallery::kNoPerson
                                              : o.number("--to", verb);
            const int now = g.moveFace(o.number("--face", verb), target);
            g.save(path);
            out << "face " << o.text("--face")
                << (now == fcgallery::kNoPerson ? std::string(" is in no person\n")
                                                : " is in person " + std::to_string(now) + "\n");
        } else if (verb == "merge") {
            const int id = g.merge(o.number("--into", verb), o.number("--from", verb));
            g.save(path);
            out << "person " << o.text("--from") << " is now person " << id << "\n";
        } else if (verb == "consolidate") {
            EngineSession session(modelConfig);
            const fcgallery::RequestReport r =
                g.consolidate(session.engine(), progress ? show : none);
            g.save(path);
            out << "consolidated: " << galleryReportText(r, g);
        } else if (verb == "sheet") {
            const int person =
                o.has("--person") ? o.number("--person", verb) : fcgallery::kNoPerson;
            const std::string png = o.required("--out", verb);
            // The sheet never goes over the gallery or one of its photos.
            if (sameFile(png, path)) throw InputError(png + ": the output is the gallery file");
            for (const auto& [face, owner] : g.faceAssignments()) {
                const std::string& photo = g.source(face).photo;
                if (!photo.empty() && sameFile(png, photo))
                    throw InputError(png + ": the output is the photo of face " +
                                     std::to_string(face));
            }
            const GallerySheet sheet = drawGallerySheet(g, person);
            for (const std::string& problem : sheet.problems) err << problem << "\n";
            writePng(png, sheet.sheet.image);
            out << "drew " << sheet.faces << " faces into " << png << "\n";
        } else {
            std::string csv = "face_id,person_id,label,photo,rect\n";
            std::map<int, std::string> labels;
            for (const fcgallery::PersonView& p : g.persons()) labels[p.id] = p.label;
            for (const auto& [face, person] : g.faceAssignments()) {
                csv += std::to_string(face) + "," + std::to_string(person) + "," +
                       csvField(person < 0 ? "" : labels[person]) + "," + sourceFields(g, face) +
                       "\n";
            }
            if (o.has("--out")) {
                writeWholeFile(o.text("--out"), csv);
            } else {
                out << csv;
            }
        }
        return 0;
    } catch (const BadCommandLine& e) {
        err << "fc_demo: " << e.message << "\n" << usage("fc_demo");
        return 2;
    } catch (const InputError& e) {
        err << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace fctool

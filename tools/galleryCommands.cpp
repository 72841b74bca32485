/*
 * Runs the gallery verbs of the command line. The arguments are checked against the verb's own
 * option list before any file is touched; then the gallery is loaded and queried or changed, and a
 * changing verb saves it before printing its result. Changing verbs hold a lock from before the
 * load until the end, so what they save is based on what they read. Adding and consolidating go
 * through one request helper that ties the engine's progress to the bar and to Ctrl-C. Errors
 * leave the command body as exceptions.
 */
#include "tools/galleryCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "gallery/FaceGallery.h"
#include "tools/commandLine.h"
#include "tools/commandStatus.h"
#include "tools/engineSession.h"
#include "tools/featureFile.h"
#include "tools/gallerySheet.h"
#include "tools/inputError.h"
#include "tools/interrupt.h"
#include "tools/progressBar.h"
#include "tools/rgbImage.h"

namespace fctool {
namespace {

using fcgallery::FaceGallery;

// The words isGalleryVerb accepts. A new verb also needs its option list and its branch in
// runGalleryFileCommand, where export is the branch left for last.
const char* const kVerbs[] = {"add",         "persons", "rename",   "move", "merge",
                              "consolidate", "export",  "identify", "sheet"};

/// Persons identify lists per face unless --k says otherwise.
constexpr int kIdentifyListed = 3;

// The verb's options, each --name VALUE, and the flag --fast where allowed.
class VerbOptions {
public:
    // args[0] is the verb and must exist, as the messages name it. The rest is read in pairs of
    // option and value, except for the flag.
    VerbOptions(const std::vector<std::string>& args, std::initializer_list<const char*> allowed) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            bool known = a == "--gallery" || a == "--model-config";
            for (const char* name : allowed) known = known || a == name;
            if (!known)
                throw BadCommandLine{
                    (a.rfind("--", 0) == 0 ? "unknown option " : "unexpected argument ") + a +
                    " for gallery " + args[0]};
            if (a == "--fast") {
                m_values[a] = "";
                continue;
            }
            if (i + 1 >= args.size()) throw BadCommandLine{a + " needs a value"};
            // The argument after the option is its value even when it starts with dashes. emplace
            // does not overwrite, so a second use of the name reports false and is refused.
            if (!m_values.emplace(a, args[++i]).second) throw BadCommandLine{a + " is given twice"};
        }
        if (!has("--gallery")) throw BadCommandLine{"gallery " + args[0] + " needs --gallery FILE"};
    }
    bool has(const std::string& name) const { return m_values.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = "") const {
        const auto it = m_values.find(name);
        return it == m_values.end() ? fallback : it->second;
    }
    // Asks for the option, not for a non-empty value: --label "" passes and gives an empty label.
    std::string required(const std::string& name, const std::string& verb) const {
        if (!has(name)) throw BadCommandLine{"gallery " + verb + " needs " + name};
        return text(name);
    }
    // from_chars must use up the whole text, so "12x", "+3" and a number beyond int are refused,
    // while "-1" is accepted.
    int number(const std::string& name, const std::string& verb) const {
        const std::string v = required(name, verb);
        int x = 0;
        const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
            throw BadCommandLine{name + " needs a whole number, not " + v};
        return x;
    }
    /// A whole number from low to high, fallback when the option is absent.
    int bounded(const std::string& name, const std::string& verb, int low, int high,
                int fallback) const {
        if (!has(name)) return fallback;
        const int x = number(name, verb);
        if (x < low || x > high)
            throw BadCommandLine{name + " needs a whole number from " + std::to_string(low) +
                                 " to " + std::to_string(high)};
        return x;
    }

private:
    std::map<std::string, std::string> m_values;
};

// access() rather than stat(): a 32-bit stat fails with EOVERFLOW on large
// inode numbers, which would look like a missing file and start over.
bool exists(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return true;
    // Other failures, such as a folder without access rights, must not count as a missing file:
    // add would then start from an empty gallery and save it over the existing one.
    if (errno == ENOENT) return false;
    throw InputError(path + ": cannot be read: " + std::strerror(errno));
}

std::string csvField(const std::string& s);

// The photo and rect (x:y:w:h) columns of a face; empty when unknown.
std::string sourceFields(const FaceGallery& g, int face) {
    const fcgallery::FaceSource& s = g.source(face);
    // The lone comma separates two empty fields, so that the row keeps its five columns.
    if (s.photo.empty()) return ",";
    return csvField(s.photo) + "," + std::to_string(s.x) + ":" + std::to_string(s.y) + ":" +
           std::to_string(s.width) + ":" + std::to_string(s.height);
}

// Quotes a field that contains a comma, a quote or a line break, and doubles the quotes inside: a
// "b", c becomes "a ""b"", c".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// Writes the decision, a tab, then the candidates with their scores, for example "person 4", tab,
// "person 4 812, person 9 305". The candidates are listed also when no person was named, so the
// reader can see how they scored.
std::string identifyText(const fcgallery::Identification& id, const FaceGallery& g) {
    std::ostringstream s;
    if (id.person == fcgallery::kNoPerson) {
        s << "no person";
    } else {
        const std::string label = g.person(id.person).label;
        s << "person " << id.person << (label.empty() ? "" : " (" + label + ")");
    }
    s << "\t";
    for (std::size_t i = 0; i < id.best.size(); ++i)
        s << (i ? ", " : "") << "person " << id.best[i].person << " " << id.best[i].score;
    return s.str() + "\n";
}

}  // namespace

std::string galleryReportText(const fcgallery::RequestReport& r, const FaceGallery& g) {
    std::ostringstream s;
    // The shift turns bytes into whole MiB, rounding down, so a request below 1 MiB shows 0. Each
    // count tested below gets a line of its own when it is above zero.
    s << r.faces << " faces in one request (" << r.matchingPairs << " face pairs, about "
      << (r.estimatedBytes >> 20) << " MiB, " << r.seconds << " s); " << g.persons().size()
      << " persons, " << r.newPersons << " new; " << r.unclustered << " faces unclustered\n";
    if (r.reloaded > 0) s << r.reloaded << " unclustered faces were tried again\n";
    if (r.placed > 0) s << r.placed << " unclustered faces joined a person they meet\n";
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

namespace {

// Finds the path in the raw arguments, because the text for runCommand is needed before
// VerbOptions has checked them. Stopping one short of the end keeps args[i + 1] valid.
std::string galleryPath(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--gallery") return args[i + 1];
    return "the gallery";
}

}  // namespace

bool isGalleryVerb(const std::string& word) {
    for (const char* v : kVerbs)
        if (word == v) return true;
    return false;
}

int runGalleryFileCommand(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err, bool progress) {
    const std::string verb = args.empty() ? "" : args[0];
    // The verbs work on the loaded copy g, so an exception thrown before save leaves the gallery's
    // file as it was. The note passed here relies on that order.
    return runCommand(err, "; " + galleryPath(args) + " is unchanged", [&] {
        // Called on the spot to pick the option list. An option outside the verb's list throws, so
        // the later lookups of --fast and --threads can be made for any verb and find nothing
        // where they do not apply.
        VerbOptions o = [&] {
            if (verb == "add") return VerbOptions(args, {"--features", "--fast", "--threads"});
            if (verb == "identify") return VerbOptions(args, {"--features", "--k"});
            if (verb == "consolidate") return VerbOptions(args, {"--fast", "--threads"});
            if (verb == "rename") return VerbOptions(args, {"--person", "--label"});
            if (verb == "move") return VerbOptions(args, {"--face", "--to"});
            if (verb == "merge") return VerbOptions(args, {"--into", "--from"});
            if (verb == "export") return VerbOptions(args, {"--out"});
            if (verb == "sheet") return VerbOptions(args, {"--person", "--out"});
            if (verb == "persons") return VerbOptions(args, {});
            throw BadCommandLine{"unknown gallery command " + verb};
        }();
        const std::string path = o.text("--gallery");
        // The gallery's steps; inside the request the engine's own bar.
        const fcgallery::Progress show = [&](const char* step, std::size_t done,
                                             std::size_t total) {
            // Comes before the progress test, so that Ctrl-C also stops the work when nothing is
            // displayed.
            throwIfInterrupted();
            if (!progress || std::string(step) == "cluster") return;
            // The carriage return rewrites the line in place; the blanks at the end cover what a
            // longer earlier text left behind.
            err << "\rgallery: " << step << " " << done << "/" << total << "      " << std::flush;
            if (std::string(step) == "map" && done == total)
                err << "\r" << std::string(40, ' ') << "\r";
        };
        const std::string modelConfig = o.text("--model-config", kDefaultModelConfig);
        const bool fast = o.has("--fast");
        const int threads = o.bounded("--threads", verb, 1, kMaxToolThreads, 1);
        // Runs one gallery request with the verb's settings, Ctrl-C and progress:
        // the engine's progress cancels the request and the gallery's own
        // progress stops the work before the gallery changes.
        const auto request = [&](EngineSession& session, auto&& work) {
            InterruptScope interrupts;
            ProgressBar bar(stderr);
            // The callback is installed also without a bar, since it is what cancels the request.
            // The engine is given the address of this local, so session must be configured again
            // before another request is run on it.
            RequestProgress inside{&session.engine(), progress ? &bar : nullptr};
            session.configure(fast, threads, &RequestProgress::update, &inside);
            try {
                return work(session.engine());
            } catch (const fcgallery::GalleryError&) {
                // A cancelled request can surface as a GalleryError. Asking for the interrupt
                // first reports the Ctrl-C; if there was none, the error goes on unchanged.
                throwIfInterrupted();
                throw;
            }
        };

        // One writer at a time, from before the load to after the save.
        std::optional<fcgallery::GalleryLock> lock;
        if (verb != "persons" && verb != "export" && verb != "identify" && verb != "sheet")
            lock.emplace(path);

        if (verb == "add") {
            const std::string features = o.required("--features", verb);
            refuseOverlap({{"--gallery", path}}, {{"--features", features}});
            const std::vector<FaceFeature> faces = readFeatureFile(features);
            // add is the one verb that may start without a gallery file; the others load it
            // unconditionally below.
            FaceGallery g = exists(path) ? FaceGallery::load(path) : FaceGallery();
            std::vector<fcgallery::NewFace> batch;
            for (const FaceFeature& f : faces) batch.push_back({f.id, f.feature});
            EngineSession session(modelConfig);
            const fcgallery::RequestReport r =
                request(session, [&](FaceRecognition& e) { return g.addBatch(e, batch, show); });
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
                // A person without a label but with a photo prints as "person 3", "5 faces", an
                // empty column and the photo.
                out << "person " << p.id << "\t" << p.faces.size() << " faces"
                    << (p.label.empty() && photo.empty() ? "" : "\t" + p.label)
                    << (photo.empty() ? "" : "\t" + photo) << "\n";
            }
            out << "unclustered\t" << g.unclustered().size() << " faces\n";
        } else if (verb == "identify") {
            const std::vector<FaceFeature> faces = readFeatureFile(o.required("--features", verb));
            const int k =
                o.bounded("--k", verb, 1, std::numeric_limits<int>::max(), kIdentifyListed);
            // Built in the order of faces, which lets ids[i] be printed next to faces[i].id below.
            std::vector<std::vector<float>> features;
            for (const FaceFeature& f : faces) features.push_back(f.feature);
            EngineSession session(modelConfig);
            const std::vector<fcgallery::Identification> ids =
                g.identify(session.engine(), features, k);
            out << "threshold " << g.identifyThreshold(session.engine())
                << ": a person is named from this score (of 1023)\n";
            for (std::size_t i = 0; i < ids.size(); ++i)
                out << "face " << faces[i].id << "\t" << identifyText(ids[i], g);
        } else if (verb == "rename") {
            const int id = g.rename(o.number("--person", verb), o.required("--label", verb));
            g.save(path);
            out << "person " << id
                << (g.person(id).label.empty() ? " has no label\n"
                                               : " is " + g.person(id).label + "\n");
        } else if (verb == "move") {
            const std::string to = o.required("--to", verb);
            // The two words map to marker values; other text must be a whole number, so a misspelt
            // "non" is refused.
            const int target = to == "new"    ? fcgallery::kNewPerson
                               : to == "none" ? fcgallery::kNoPerson
                                              : o.number("--to", verb);
            // now is where the face ended up according to moveFace, and it is printed rather than
            // the requested target.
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
                request(session, [&](FaceRecognition& e) { return g.consolidate(e, show); });
            g.save(path);
            out << "consolidated: " << galleryReportText(r, g);
        } else if (verb == "sheet") {
            const int person =
                o.has("--person") ? o.number("--person", verb) : fcgallery::kNoPerson;
            const std::string png = o.required("--out", verb);
            // The sheet never goes over the gallery or one of its photos.
            std::vector<NamedPath> inputs{{"--gallery", path}};
            for (const auto& [face, owner] : g.faceAssignments()) {
                const std::string& photo = g.source(face).photo;
                if (!photo.empty())
                    inputs.push_back({"the photo of face " + std::to_string(face), photo});
            }
            // Refused before anything is drawn, as the picture would replace the file. Problems
            // found while drawing are printed below and do not stop the sheet from being written.
            refuseOverlap({{"--out", png}}, inputs);
            const GallerySheet sheet = drawGallerySheet(g, person);
            for (const std::string& problem : sheet.problems) err << problem << "\n";
            writePng(png, sheet.sheet.image);
            out << "drew " << sheet.faces << " faces into " << png << "\n";
        } else {
            // The remaining verb is export, since unknown words were turned away with the option
            // lists. It writes one row per face, such as 7,3,"a,b",p.jpg,10:20:64:64, or 8,-1,,,
            // for a face with person -1 and no photo.
            std::string csv = "face_id,person_id,label,photo,rect\n";
            std::map<int, std::string> labels;
            for (const fcgallery::PersonView& p : g.persons()) labels[p.id] = p.label;
            for (const auto& [face, person] : g.faceAssignments()) {
                csv += std::to_string(face) + "," + std::to_string(person) + "," +
                       csvField(person < 0 ? "" : labels[person]) + "," + sourceFields(g, face) +
                       "\n";
            }
            if (o.has("--out")) {
                refuseOverlap({{"--out", o.text("--out")}}, {{"--gallery", path}});
                writeWholeFile(o.text("--out"), csv);
            } else {
                out << csv;
            }
        }
        return 0;
    });
}

}  // namespace fctool

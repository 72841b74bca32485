/*
 * Adds the faces of new photos to a gallery file: it lists the photos under the given roots, drops
 * those the gallery already holds, reads faces and features from the rest, and adds them all as
 * one batch. The gallery's lock is held from before the load until after the save, and the save
 * comes only once the whole batch is in, so a failure or Ctrl-C before it leaves the file as it
 * was. Without the photos library the command only prints an error and returns 1.
 */
#include "tools/photoCommands.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "gallery/FaceGallery.h"
#if FC_TOOLS_PHOTOS
#include "photos/photoFaces.h"
#include "photos/photoFiles.h"
#endif
#include "tools/commandLine.h"
#include "tools/commandStatus.h"
#include "tools/engineSession.h"
#include "tools/galleryCommands.h"
#include "tools/inputError.h"
#include "tools/interrupt.h"

namespace fctool {

#if FC_TOOLS_PHOTOS
namespace {

struct PhotoCommand {
    std::vector<std::string> roots;
    std::string gallery;
    std::string modelConfig;
    int threads = 1;
    int minFace = fcphotos::kMinFaceSide;
};

// std::from_chars stops at the first character that is no digit, so "4x" is caught by ptr not
// being at the end; a number too large for int is caught by ec. Leading spaces and a plus sign are
// refused too.
int wholeNumber(const std::string& name, const std::string& v, int least, int most) {
    int x = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || x < least || x > most)
        throw BadCommandLine{name + " needs a whole number from " + std::to_string(least) + " to " +
                             std::to_string(most) + ", not " + v};
    return x;
}

// Whatever does not start with "--" is a root, and options and roots may be mixed. What is
// required is checked after the loop, so the order of the arguments does not matter. An option
// given twice keeps its last value.
PhotoCommand parse(const std::vector<std::string>& args) {
    PhotoCommand c;
    c.modelConfig = defaultPhotoModelConfig();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            c.roots.push_back(a);
            continue;
        }
        if (a != "--gallery" && a != "--model-config" && a != "--threads" && a != "--min-face")
            throw BadCommandLine{"unknown option " + a + " for photos"};
        // Must come before args[++i], which would otherwise read past the end when the option is
        // the last argument.
        if (i + 1 >= args.size()) throw BadCommandLine{a + " needs a value"};
        const std::string& v = args[++i];
        if (a == "--gallery") c.gallery = v;
        if (a == "--model-config") c.modelConfig = v;
        if (a == "--threads") c.threads = wholeNumber(a, v, 1, fcphotos::kMaxPhotoThreads);
        if (a == "--min-face") c.minFace = wholeNumber(a, v, 1, 1 << 16);
    }
    if (c.roots.empty()) throw BadCommandLine{"photos needs at least one folder or photo"};
    if (c.gallery.empty()) throw BadCommandLine{"photos needs --gallery FILE"};
    if (c.modelConfig.empty()) {
        throw BadCommandLine{
            "this build has no face model: photos needs --model-config TEXT (standin-v1 is the "
            "stand-in model, which does not recognise faces)"};
    }
    return c;
}

// Only ENOENT counts as missing. With any other error, such as a folder that may not be searched,
// answering false would make runPhotosCommand start from an empty gallery and later save it over
// the existing one.
bool fileExists(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return true;
    if (errno == ENOENT) return false;
    throw std::runtime_error(path + ": cannot be read: " + std::strerror(errno));
}

// The photos a gallery holds (by their kept names) and the id its next face gets.
struct GalleryPhotos {
    std::set<std::string> names;
    int nextFaceId = 0;
};

// The next id is the highest one plus one, so gaps are not filled: ids 0, 1 and 7 give 8. A
// gallery without faces starts at 0.
GalleryPhotos galleryPhotos(const fcgallery::FaceGallery& g) {
    GalleryPhotos out;
    for (const auto& assignment : g.faceAssignments()) {
        const int face = assignment.first;
        out.nextFaceId = face + 1;  // ascending: the last is the highest
        if (!g.source(face).photo.empty()) out.names.insert(g.source(face).photo);
    }
    return out;
}

// The listed photos the gallery does not hold, each with the name it is kept under.
struct NewPhotos {
    std::vector<std::string> paths;
    std::map<std::string, std::string> keptName;
    std::size_t already = 0;
};

// Photos are matched by absolute name, not by content, so the same photo is recognised when it is
// listed through a relative path. The known names come from the faces in the gallery: a photo in
// which no face was found is not among them and is read again on the next run.
NewPhotos newPhotos(const fcphotos::PhotoListing& listing, const GalleryPhotos& known) {
    NewPhotos out;
    for (const std::string& p : listing.photos) {
        const std::string name = fcphotos::absolutePhotoName(p);
        if (known.names.count(name) != 0) {
            ++out.already;
        } else {
            out.paths.push_back(p);
            // Keyed by the path as listed, because galleryFaces looks names up by the path in each
            // PhotoFace.
            out.keptName[p] = name;
        }
    }
    return out;
}

std::vector<fcgallery::NewFace> galleryFaces(const fcphotos::PhotoBatch& batch,
                                             const NewPhotos& photos, int firstId) {
    std::vector<fcgallery::NewFace> faces;
    for (const fcphotos::PhotoFace& f : batch.faces) {
        faces.emplace_back(firstId++, f.feature,
                           fcgallery::FaceSource{photos.keptName.at(f.photo), f.box.x, f.box.y,
                                                 f.box.width, f.box.height});
    }
    return faces;
}

std::string summary(const fcphotos::PhotoListing& listing, const NewPhotos& photos,
                    const fcphotos::PhotoBatch& batch) {
    std::set<std::string> skipped, withFaces;
    for (const fcphotos::SkippedPhoto& s : batch.skipped) skipped.insert(s.photo);
    for (const fcphotos::PhotoFace& f : batch.faces) withFaces.insert(f.photo);
    return std::to_string(listing.photos.size()) + " photos: " + std::to_string(withFaces.size()) +
           " with faces, " + std::to_string(batch.withoutFace.size()) + " without a face, " +
           std::to_string(skipped.size()) + " skipped (unreadable), " +
           std::to_string(photos.already) + " already in the gallery; " +
           std::to_string(listing.skipped.size()) + " folders or names skipped\n";
}

// Each call rewrites the same terminal line, and the last one blanks it with 40 spaces so that the
// summary starts on an empty line. err is captured by reference and must outlive the returned
// function.
fcphotos::PhotoProgress progressLine(std::ostream& err) {
    return [&err](std::size_t done, std::size_t total) {
        err << "\rphotos: " << done << "/" << total << "      " << std::flush;
        if (done == total) err << "\r" << std::string(40, ' ') << "\r" << std::flush;
    };
}

}  // namespace
#endif

std::string defaultPhotoModelConfig() {
#ifdef FC_PHOTOS_MODEL_CONFIG
    return FC_PHOTOS_MODEL_CONFIG;
#else
    return "";
#endif
}

#if !FC_TOOLS_PHOTOS
int runPhotosCommand(const std::vector<std::string>&, std::ostream&, std::ostream& err, bool) {
    err << "fc_demo: this build reads no photos (dlib, libjpeg or libpng was not found)\n";
    return 1;
}
#else
int runPhotosCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     bool progress) {
    return runCommand(err, ": the gallery is unchanged", [&] {
        const PhotoCommand c = parse(args);
        const fcphotos::PhotoListing listing = fcphotos::listPhotos(c.roots);
        for (const fcphotos::SkippedPhoto& s : listing.skipped) err << s.reason << "\n";
        // The gallery is saved over its file: never over one of the photos.
        std::vector<NamedPath> found;
        for (const std::string& p : listing.photos) found.push_back({"a photo found", p});
        refuseOverlap({{"--gallery", c.gallery}}, found);
        // One writer at a time, from before the load to after the save.
        const fcgallery::GalleryLock lock(c.gallery);
        fcgallery::FaceGallery g = fileExists(c.gallery) ? fcgallery::FaceGallery::load(c.gallery)
                                                         : fcgallery::FaceGallery();
        const GalleryPhotos known = galleryPhotos(g);
        const NewPhotos photos = newPhotos(listing, known);

        // Starts only after the load: until here, Ctrl-C goes to whatever handler was there
        // before, and nothing has been saved yet.
        const InterruptScope interrupts;
        fcphotos::PhotoOptions options;
        options.modelConfig = c.modelConfig;
        options.threads = c.threads;
        options.detect.minFace = c.minFace;
        fcphotos::PhotoBatch batch;
        // Without new photos the batch stays empty, and the command still prints its summary
        // before it ends at the check for no faces.
        if (!photos.paths.empty()) {
            try {
                batch = fcphotos::readPhotos(
                    photos.paths, options, progress ? progressLine(err) : nullptr, interruptFlag());
            } catch (const fcphotos::PhotosCancelled&) {
                throw Interrupted{};
            }
        }
        for (const fcphotos::SkippedPhoto& s : batch.skipped) err << s.reason << "\n";
        out << summary(listing, photos, batch);
        const std::vector<fcgallery::NewFace> faces = galleryFaces(batch, photos, known.nextFaceId);
        // Returning here avoids both setting up an engine and rewriting the gallery file.
        if (faces.empty()) {
            out << "no new face: the gallery is unchanged\n";
            return 0;
        }
        EngineSession session(c.modelConfig);
        // The exception leaves through addBatch. Whatever state g is in by then does not matter,
        // because it is local and the save is not reached.
        const fcgallery::Progress stop = [](const char*, std::size_t, std::size_t) {
            throwIfInterrupted();
        };
        const fcgallery::RequestReport r = g.addBatch(session.engine(), faces, stop);
        // Catches a Ctrl-C that came after the last progress call. This is the last look at the
        // flag: a later Ctrl-C does not stop the save.
        throwIfInterrupted();
        g.save(c.gallery);
        out << "added " << faces.size() << " faces: " << galleryReportText(r, g);
        return 0;
    });
}
#endif

}  // namespace fctool

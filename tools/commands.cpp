/*
 * Carries out the cluster, calibrate and gallery commands from parsed options. Each body runs
 * inside guarded(), so helpers report trouble by throwing, and the exception's type decides the
 * message and the exit status. The cluster and gallery commands compare their output paths before
 * they start an EngineSession, and cluster also reads its inputs by then, so bad input is found
 * before the costly work. Result text is put together in memory and handed to emit() in one piece,
 * near the end. In the cluster command the checks for Ctrl-C come before the first output, and
 * that order has to stay.
 */
#include "tools/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "front/clusterRules.h"
#include "tools/calibration.h"
#include "tools/clusterReport.h"
#include "tools/commandStatus.h"
#include "tools/contactSheet.h"
#include "tools/engineSession.h"
#include "tools/featureFile.h"
#include "tools/inputError.h"
#include "tools/interrupt.h"
#include "tools/progressBar.h"
#include "tools/rgbImage.h"
#include "tools/syntheticGallery.h"

namespace fctool {
namespace {

// Used both for rendering and for the header of the feature file, so the two agree.
constexpr int kGalleryImagesPerPerson = 8;

// Sends finished text to the --out file, or to the stream when no file is named. It throws on a
// failed write, so a full disk or a closed pipe behind standard output does not end in status 0.
void emit(const Options& options, const std::string& text, std::ostream& out) {
    if (!options.out.empty()) {
        writeWholeFile(options.out, text);
        return;
    }
    // Streams report failure by their state and need not set errno. Clearing it first keeps an
    // error left over from an earlier call out of the message.
    errno = 0;
    // The flush brings a write error to light here, while it can still change the exit status;
    // otherwise the text could sit in the buffer until the program ends.
    out << text << std::flush;
    if (!out) {
        // Saved at once, since building the message may itself change errno. A 0 means that no
        // reason is known, and the message then goes without one.
        const int error = errno;
        throw std::runtime_error("standard output: write error" +
                                 (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
    }
}

// Shared by the two overlap checks of the cluster command, so both look at the same outputs. An
// option that was not given is listed with an empty path.
std::vector<NamedPath> clusterOutputs(const Options& options) {
    return {{"--out", options.out}, {"--sheet", options.sheet}};
}

// The pictures the sheet reads are inputs too, named by their line.
std::vector<NamedPath> sheetPictures(const std::vector<FaceFeature>& faces,
                                     const std::string& featureFile) {
    // Only neighbouring repeats are dropped: faces with pictures A, A, B, A give A, B, A, each
    // named by the first line of its run. A face without a picture does not end a run.
    std::vector<NamedPath> out;
    std::string last;
    for (const FaceFeature& face : faces) {
        if (face.image.empty() || face.image == last) continue;
        out.push_back({"image= on " + featureFile + ":" + std::to_string(face.line), face.image});
        last = face.image;
    }
    return out;
}

// A face given again as new would be listed twice in the result: refused by
// the rule the fronts keep too. (An id without room for the new clusters is
// left to the engine, whose refusal the tool reports as such.)
void refuseFacesAlreadyClustered(const std::vector<FaceFeature>& faces,
                                 const ClusterReport& existing, const Options& options) {
    // One id for each face, in the same order, so that the index broken->other found in this list
    // can be used on faces for the line number.
    std::vector<int> ids;
    for (const FaceFeature& face : faces) ids.push_back(face.id);
    const auto broken = fcfront::checkNewFaces(ids.data(), ids.size(), fcfront::viewsOf(existing));
    // Other broken rules are passed over here on purpose; only a face that is both new and already
    // in a cluster is refused at this point.
    if (!broken || broken->rule != fcfront::Rule::FaceAlreadyClustered) return;
    throw InputError(options.existing + ": cluster " +
                     std::to_string(existing[broken->cluster].id) + ": face " +
                     std::to_string(broken->face) + " is also a new face in " + options.features +
                     " (line " + std::to_string(faces[broken->other].line) + ")");
}

// Runs a command's body: a failure becomes its message on err and status 1,
// a Ctrl-C status 130 with nothing written.
template <typename Body>
int guarded(std::ostream& err, Body body) {
    // runCommand wants a body that returns the exit status, while the commands here return
    // nothing; reaching the end without an exception is what makes the status 0.
    return runCommand(err, "; nothing was written", [&] {
        body();
        return 0;
    });
}

// The thumbnails and persons of the faces for the contact sheet, read before
// the engine starts. Faces of one picture usually follow each other, so one
// picture is kept at a time.
std::map<int, SheetFace> sheetFaces(const std::vector<FaceFeature>& faces,
                                    const std::string& featureFile) {
    // Keyed by face id, which is how the sheet finds the picture for a member of a cluster.
    std::map<int, SheetFace> out;
    std::string pictureName;
    RgbImage picture;
    for (const FaceFeature& face : faces) {
        // The entry is made before the picture is looked at, so a face without an image still
        // brings its person to the sheet, with the thumbnail left at its default.
        SheetFace& sheetFace = out[face.id];
        sheetFace.person = face.person;
        if (face.image.empty()) continue;
        // Compares with the last picture only. Faces ordered A, A, B read two files, but A, B, A
        // read three: the order changes the time taken, not the result.
        if (face.image != pictureName) {
            try {
                picture = readPng(face.image);
            } catch (const std::runtime_error& e) {
                // Passed on as an InputError with the feature file and line in front, because the
                // reader's own message cannot tell which face asked for the picture.
                throw InputError(featureFile + ":" + std::to_string(face.line) + ": " + e.what());
            }
            pictureName = face.image;
        }
        // Without a rectangle the thumbnail is cut from the full picture.
        const itf_tov_faceroi whole{0, 0, picture.width(), picture.height()};
        sheetFace.thumbnail = thumbnail(picture, face.hasRect ? face.rect : whole, kSheetThumb);
    }
    return out;
}

// Where a gallery image goes, and how the feature file names it: relative to
// the feature file's folder (the current one when it goes to stdout).
struct ImageFile {
    // Where the PNG is written, as seen from the current folder.
    std::string path;
    // What the image= column says, as seen from the feature file's folder.
    std::string named;
};

// With --images out/pics and --out out/f.txt, face 3 is written to out/pics/face-3.png and named
// pics/face-3.png. Without --out the name is out/pics/face-3.png.
ImageFile galleryImageFile(const Options& options, int faceId) {
    namespace fs = std::filesystem;
    const fs::path file = fs::path(options.images) / ("face-" + std::to_string(faceId) + ".png");
    const fs::path folder =
        options.out.empty() ? fs::path(".") : fs::path(options.out).parent_path();
    // Both paths are made absolute because lexically_relative finds no answer between an absolute
    // and a relative one. The parent of a bare file name such as f.txt is empty, so "." takes its
    // place. The comparison is on the text of the paths and follows no links.
    const fs::path named =
        fs::absolute(file).lexically_relative(fs::absolute(folder.empty() ? "." : folder));
    // An empty relative path means that none exists, as between two Windows drives; the picture's
    // own path is used then.
    return ImageFile{file.string(), named.empty() ? file.string() : named.string()};
}

}  // namespace

// Works in three stages: read and check, run the request, write. A step that can fail on the
// user's input belongs in the first.
int runClusterCommand(const Options& options, std::ostream& out, std::ostream& err) {
    return guarded(err, [&] {
        // Every input is read and checked before the engine starts.
        refuseOverlap(clusterOutputs(options),
                      {{"--features", options.features}, {"--existing", options.existing}});
        const std::vector<FaceFeature> faces = readFeatureFile(options.features);
        ClusterReport existing;
        if (!options.existing.empty()) {
            // The check comes right after reading, as it needs both the new faces and the earlier
            // clusters.
            existing = readReportFile(options.existing);
            refuseFacesAlreadyClustered(faces, existing, options);
        }
        std::map<int, SheetFace> thumbnails;
        if (!options.sheet.empty()) {
            if (!pngSupported()) throw std::runtime_error("--sheet: this build has no PNG support");
            // A second overlap check, because the picture names are known only after the feature
            // file has been read.
            refuseOverlap(clusterOutputs(options), sheetPictures(faces, options.features));
            // These go in first: map::merge below leaves entries that are already there, so for an
            // id found in both files the face from --features is the one drawn.
            thumbnails = sheetFaces(faces, options.features);
            // The earlier faces of a second request: their pictures too, when
            // their feature files are named.
            for (const std::string& file : options.sheetFaces)
                thumbnails.merge(sheetFaces(readFeatureFile(file), file));
        }

        EngineSession session(options.modelConfig);
        // Ctrl-C cancels the request; nothing is written then.
        const InterruptScope interrupts;
        ProgressBar bar(stderr);
        // The request's callback gets pointers to this object and, through it, to the engine and
        // the bar; all three must stay alive until cluster() returns.
        RequestProgress progress{&session.engine(), &bar};
        session.configure(options.fast, options.threads, &RequestProgress::update, &progress);
        try {
            session.cluster(faces, options.existing.empty() ? nullptr : &existing);
        } catch (const std::runtime_error&) {
            // A cancelled request comes back as a runtime_error like any other failure. If Ctrl-C
            // was the cause, this replaces it with Interrupted, giving status 130; if not, the
            // engine's own error is thrown on unchanged.
            throwIfInterrupted();
            throw;
        }
        // Covers a Ctrl-C that came too late to stop the request: it finished normally, but its
        // result is still dropped.
        throwIfInterrupted();
        const ClusterReport report = session.report();
        // The report goes out before the sheet is drawn, so a failure in drawing or saving the
        // picture does not lose the clusters.
        emit(options, formatReport(report), out);
        if (!options.sheet.empty()) {
            writePng(options.sheet,
                     drawContactSheet(report, thumbnails, contactSheetTitle(report)).image);
        }
    });
}

namespace {

// Three decimals, rounded: 0.98765 becomes "0.988".
std::string fixed3(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string scoreRow(const char* what, const BCubedScores& s) {
    char text[128];
    // The column widths belong to the heading line in runCalibrateCommand, so change both
    // together. The strings from fixed3 live until the call is over, which keeps their c_str()
    // pointers valid.
    std::snprintf(text, sizeof text, "  %-24s %9s %10s %7s %12s\n", what, fixed3(s.fscore).c_str(),
                  fixed3(s.precision).c_str(), fixed3(s.recall).c_str(),
                  fixed3(s.unclustered).c_str());
    return text;
}

}  // namespace

int runCalibrateCommand(const Options& options, std::ostream& out, std::ostream& err,
                        bool showProgress) {
    return guarded(err, [&] {
        const LabelledFeatures input = readLabelledFeatureFile(options.features);
        LabelledSet tuning;
        LabelledSet test;
        // Fills both halves. The progress and request count below concern the tuning half, and the
        // test half shows how the map does on persons it was not fitted to.
        splitPersons(input, options.seed, options.features, tuning, test);

        // Stays empty when no progress is wanted.
        CalibrationProgress progress;
        if (showProgress) {
            // The carriage return makes each report overwrite the one before; only the last of a
            // grid, where done equals total, ends the line.
            progress = [&err](const char* grid, int done, int total) {
                err << "\rcalibrate: " << grid << " grid " << done << "/" << total
                    << (done == total ? "\n" : "") << std::flush;
            };
        }
        const CalibrationResult r =
            calibrate(tuning, test, progress, RequestMode{options.fast, options.threads});

        std::string text = "Calibration of the stand-in model's score map on " + options.features +
                           ": " + std::to_string(input.faces.size()) + " faces of " +
                           std::to_string(tuning.persons + test.persons) + " persons\n";
        text += "  tuning half: " + std::to_string(tuning.persons) + " persons, " +
                std::to_string(tuning.faces.size()) +
                " faces; test half: " + std::to_string(test.persons) + " persons, " +
                std::to_string(test.faces.size()) + " faces (split with seed " +
                std::to_string(options.seed) + ")\n";
        text += "  " + std::to_string(r.requests) + " clustering requests on the tuning half" +
                (options.fast ? ", in the fast mode" : "") + "\n\n";
        text += "  BCubed scores             F-score  precision  recall  unclustered\n";
        text += scoreRow("tuning, plain cosine", r.tuningPlain);
        text += scoreRow("tuning, fitted map", r.tuningFitted);
        text += scoreRow("test, plain cosine", r.testPlain);
        text += scoreRow("test, fitted map", r.testFitted);
        text += "\n";
        if (r.map.plain) text += "No map beat the plain cosine on the tuning half.\n";
        // Reached when a map won on the tuning half but the configuration chosen in the end is a
        // different one; the text gives both F-scores so that the choice can be followed.
        if (!r.map.plain && r.modelConfig != r.fittedConfig) {
            text += "The fitted map (" + r.fittedConfig +
                    ") does not beat the plain cosine on the test half (F " +
                    fixed3(r.testFitted.fscore) + " against " + fixed3(r.testPlain.fscore) +
                    "): keep the plain cosine.\n";
        }
        text += "model configuration: " + r.modelConfig + "\n";
        // Repeats --fast when the fit used it, so that the printed command runs in the mode the
        // map was fitted for.
        text += "  fc_demo cluster --model-config \"" + r.modelConfig + "\"" +
                (options.fast ? " --fast" : "") + " --features FILE\n";
        // Default options have no output file, so the text goes to the stream.
        emit(Options{}, text, out);
    });
}

int runGalleryCommand(const Options& options, std::ostream& out, std::ostream& err) {
    return guarded(err, [&] {
        std::vector<GalleryImage> images =
            renderGallery(options.seed, kGalleryImagesPerPerson, options.firstId);
        if (!options.images.empty()) {
            if (!pngSupported())
                throw std::runtime_error("--images: this build has no PNG support");
            // Made before the engine starts, so a folder that cannot be created fails early.
            std::filesystem::create_directories(options.images);
            // The feature file never goes over one of the pictures written with it.
            std::vector<NamedPath> outputs{{"--out", options.out}};
            for (const GalleryImage& image : images)
                outputs.push_back({"--images", galleryImageFile(options, image.faceId).path});
            refuseOverlap(outputs, {});
        }
        EngineSession session(options.modelConfig);
        std::string text = "# Synthetic gallery, seed " + std::to_string(options.seed) + ": " +
                           std::to_string(kGalleryPersons) + " persons, " +
                           std::to_string(kGalleryImagesPerPerson) +
                           " images each.\n"
                           "# <face id> <256 feature values>  # the face's person\n";
        for (GalleryImage& image : images) {
            const std::vector<float> feature =
                session.extract(image.frame, kFrameWidth, kFrameHeight, image.face);
            // The line is still open here: the optional columns and the person comment follow, and
            // the newline comes last.
            text += featureLine(image.faceId, feature.data());
            if (!options.images.empty()) {
                const ImageFile file = galleryImageFile(options, image.faceId);
                // Pictures are written as the loop goes and the feature text after it, so the
                // finished file names only pictures that have been saved.
                writePng(file.path, frameImage(image.frame, kFrameWidth, kFrameHeight));
                text += " image=" + file.named + " rect=" + std::to_string(image.face.x) + ":" +
                        std::to_string(image.face.y) + ":" + std::to_string(image.face.width) +
                        ":" + std::to_string(image.face.height) +
                        " person=" + std::to_string(image.person);
            }
            // Written with or without pictures, whereas the person= column appears only along with
            // image=.
            text += "  # person " + std::to_string(image.person) + "\n";
        }
        emit(options, text, out);
    });
}

}  // namespace fctool

#include "tools/commands.h"

#include <exception>
#include <string>
#include <vector>

#include "tools/clusterReport.h"
#include "tools/engineSession.h"
#include "tools/featureFile.h"
#include "tools/gallery.h"
#include "tools/inputError.h"
#include "tools/progressBar.h"

namespace fctool {
namespace {

constexpr int kGalleryImagesPerPerson = 8;

void emit(const Options& options, const std::string& text, std::ostream& out) {
    if (options.out.empty()) {
        out << text;
    } else {
        writeWholeFile(options.out, text);
    }
}

}  // namespace

int runClusterCommand(const Options& options, std::ostream& out, std::ostream& err) {
    try {
        // Every input is read and checked before the engine starts.
        const std::vector<FaceFeature> faces = readFeatureFile(options.features);
        ClusterReport existing;
        if (!options.existing.empty()) existing = readReportFile(options.existing);

        EngineSession session(options.modelConfig);
        ProgressBar bar(stderr);
        session.configure(options.fast, options.threads, &ProgressBar::update, &bar);
        session.cluster(faces, options.existing.empty() ? nullptr : &existing);
        emit(options, formatReport(session.report()), out);
        return 0;
    } catch (const InputError& e) {
        err << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}

int runGalleryCommand(const Options& options, std::ostream& out, std::ostream& err) {
    try {
        std::vector<GalleryImage> images =
            renderGallery(options.seed, kGalleryImagesPerPerson, options.firstId);
        EngineSession session(options.modelConfig);
        std::string text = "# Synthetic gallery, seed " + std::to_string(options.seed) + ": " +
                           std::to_string(kGalleryPersons) + " persons, " +
                           std::to_string(kGalleryImagesPerPerson) +
                           " images each.\n"
                           "# <face id> <256 feature values>  # the face's person\n";
        for (GalleryImage& image : images) {
            const std::vector<float> feature =
                session.extract(image.frame, kFrameWidth, kFrameHeight, image.face);
            text += featureLine(image.faceId, feature.data()) + "  # person " +
                    std::to_string(image.person) + "\n";
        }
        emit(options, text, out);
        return 0;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace fctool

#include "tools/commands.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/clusterReport.h"
#include "tools/engineSession.h"
#include "tools/featureFile.h"
#include "tools/gallery.h"
#include "tools/inputError.h"

namespace fctool {
namespace {

constexpr int kGalleryImagesPerPerson = 8;

void emit(const Options& options, const std::string& text, std::ostream& out) {
    if (!options.out.empty()) {
        writeWholeFile(options.out, text);
        return;
    }
    errno = 0;
    out << text << std::flush;
    if (!out) {
        const int error = errno;
        throw std::runtime_error("standard output: write error" +
                                 (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
    }
}

// Writing over an input would destroy it before, or instead of, the report.
void refuseOutputOverInput(const Options& options) {
    if (options.out.empty()) return;
    for (const std::string* input : {&options.features, &options.existing}) {
        if (!input->empty() && sameFile(options.out, *input)) {
            throw InputError(options.out + ": the output is the input file " + *input +
                             "; write the report to another file");
        }
    }
}

// A face given again as new would be listed twice in the result.
void refuseFacesAlreadyClustered(const std::vector<FaceFeature>& faces,
                                 const ClusterReport& existing, const Options& options) {
    std::map<int, int> lineOfFace;
    for (const FaceFeature& face : faces) lineOfFace.emplace(face.id, face.line);
    for (const ClusterRecord& c : existing) {
        for (int member : c.members) {
            const auto it = lineOfFace.find(member);
            if (it == lineOfFace.end()) continue;
            throw InputError(options.existing + ": cluster " + std::to_string(c.id) + ": face " +
                             std::to_string(member) + " is also a new face in " + options.features +
                             " (line " + std::to_string(it->second) + ")");
        }
    }
}

}  // namespace

int runClusterCommand(const Options& options, std::ostream& out, std::ostream& err) {
    try {
        // Every input is read and checked before the engine starts.
        refuseOutputOverInput(options);
        const std::vector<FaceFeature> faces = readFeatureFile(options.features);
        ClusterReport existing;
        if (!options.existing.empty()) {
            existing = readReportFile(options.existing);
            refuseFacesAlreadyClustered(faces, existing, options);
        }

        EngineSession session(options.modelConfig);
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
    } catch (const InputError& e) {
        err << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace fctool

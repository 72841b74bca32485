#include "tools/commands.h"

#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/clusterReport.h"
#include "tools/contactSheet.h"
#include "tools/engineSession.h"
#include "tools/featureFile.h"
#include "tools/gallery.h"
#include "tools/inputError.h"
#include "tools/rgbImage.h"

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

// The thumbnails and persons of the faces for the contact sheet, read before
// the engine starts. Faces of one picture usually follow each other, so one
// picture is kept at a time.
std::map<int, SheetFace> sheetFaces(const std::vector<FaceFeature>& faces,
                                    const std::string& featureFile) {
    std::map<int, SheetFace> out;
    std::string pictureName;
    RgbImage picture;
    for (const FaceFeature& face : faces) {
        SheetFace& sheetFace = out[face.id];
        sheetFace.person = face.person;
        if (face.image.empty()) continue;
        if (face.image != pictureName) {
            try {
                picture = readPng(face.image);
            } catch (const std::runtime_error& e) {
                throw InputError(featureFile + ":" + std::to_string(face.line) + ": " + e.what());
            }
            pictureName = face.image;
        }
        const itf_tov_faceroi whole{0, 0, picture.width(), picture.height()};
        sheetFace.thumbnail = thumbnail(picture, face.hasRect ? face.rect : whole, kSheetThumb);
    }
    return out;
}

std::string sheetTitle(const ClusterReport& report, std::size_t faces) {
    int clusters = 0;
    for (const ClusterRecord& c : report) clusters += c.id >= 0 ? 1 : 0;
    return std::to_string(clusters) + " clusters of " + std::to_string(faces) + " faces";
}

// Where a gallery image goes, and how the feature file names it: relative to
// the feature file's folder (the current one when it goes to stdout).
struct ImageFile {
    std::string path;
    std::string named;
};

ImageFile galleryImageFile(const Options& options, int faceId) {
    namespace fs = std::filesystem;
    const fs::path file = fs::path(options.images) / ("face-" + std::to_string(faceId) + ".png");
    const fs::path folder =
        options.out.empty() ? fs::path(".") : fs::path(options.out).parent_path();
    const fs::path named =
        fs::absolute(file).lexically_relative(fs::absolute(folder.empty() ? "." : folder));
    return ImageFile{file.string(), named.empty() ? file.string() : named.string()};
}

}  // namespace

int runClusterCommand(const Options& options, std::ostream& out, std::ostream& err) {
    try {
        // Every input is read and checked before the engine starts.
        const std::vector<FaceFeature> faces = readFeatureFile(options.features);
        ClusterReport existing;
        if (!options.existing.empty()) existing = readReportFile(options.existing);
        std::map<int, SheetFace> thumbnails;
        if (!options.sheet.empty()) {
            if (!pngSupported()) throw std::runtime_error("--sheet: this build has no PNG support");
            thumbnails = sheetFaces(faces, options.features);
        }

        EngineSession session(options.modelConfig);
        session.cluster(faces, options.existing.empty() ? nullptr : &existing);
        const ClusterReport report = session.report();
        emit(options, formatReport(report), out);
        if (!options.sheet.empty()) {
            writePng(options.sheet,
                     drawContactSheet(report, thumbnails, sheetTitle(report, faces.size())).image);
        }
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
        if (!options.images.empty()) {
            if (!pngSupported())
                throw std::runtime_error("--images: this build has no PNG support");
            std::filesystem::create_directories(options.images);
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
            text += featureLine(image.faceId, feature.data());
            if (!options.images.empty()) {
                const ImageFile file = galleryImageFile(options, image.faceId);
                writePng(file.path, frameImage(image.frame, kFrameWidth, kFrameHeight));
                text += " image=" + file.named + " rect=" + std::to_string(image.face.x) + ":" +
                        std::to_string(image.face.y) + ":" + std::to_string(image.face.width) +
                        ":" + std::to_string(image.face.height) +
                        " person=" + std::to_string(image.person);
            }
            text += "  # person " + std::to_string(image.person) + "\n";
        }
        emit(options, text, out);
        return 0;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace fctool

/*
 * Draws a gallery's persons as a contact sheet in three steps: the persons become rows of a
 * ClusterReport with their labels, the faces of those rows are grouped by photo and cut out as
 * thumbnails, and drawContactSheet lays out the result. The gallery is only read. A photo that
 * cannot be decoded leaves its faces without thumbnails and adds one message to problems, but does
 * not stop the sheet.
 */
#include "tools/gallerySheet.h"

#include <map>
#include <set>
#include <stdexcept>

#if FC_TOOLS_PHOTOS
#include "photos/photoImage.h"
#endif

namespace fctool {
namespace {

#if FC_TOOLS_PHOTOS

RgbImage toRgbImage(const fcphotos::PhotoImage& photo) {
    RgbImage image(photo.width, photo.height);
    // p moves on three bytes per pixel and never skips any at a row's end, so rgb must hold width
    // * height * 3 bytes, row by row, without padding.
    const std::uint8_t* p = photo.rgb.data();
    for (int y = 0; y < photo.height; ++y) {
        for (int x = 0; x < photo.width; ++x, p += 3) image.set(x, y, Rgb{p[0], p[1], p[2]});
    }
    return image;
}

// Rethrows PhotoError as std::runtime_error, the one type drawGallerySheet catches.
RgbImage readPicture(const std::string& path) {
    try {
        return toRgbImage(fcphotos::readPhoto(path));
    } catch (const fcphotos::PhotoError& e) {
        throw std::runtime_error(e.what());
    }
}
#else
// Without the photos library only PNG files are read.
RgbImage readPicture(const std::string& path) { return readPng(path); }
#endif

}  // namespace

// Faces without a photo are passed over, so the photo may belong to a later face than the
// representative in the sheet, which is the first face whatever its source.
std::string representativePhoto(const fcgallery::FaceGallery& gallery,
                                const fcgallery::PersonView& person) {
    for (int face : person.faces) {
        const fcgallery::FaceSource& s = gallery.source(face);
        if (!s.photo.empty()) return s.photo;
    }
    return "";
}

GallerySheet drawGallerySheet(const fcgallery::FaceGallery& gallery, int person) {
    ClusterReport report;
    std::map<int, std::string> labels;
    const auto addPerson = [&](const fcgallery::PersonView& p) {
        // The representative is the first face: the one the gallery hands
        // back to the engine for the person.
        report.push_back({p.id, p.faces, p.faces.empty() ? -1 : p.faces.front(), p.feature});
        labels[p.id] = p.label;
    };
    if (person != fcgallery::kNoPerson) {
        addPerson(gallery.person(person));
    } else {
        for (const fcgallery::PersonView& p : gallery.persons()) addPerson(p);
        // Added even when no face is unclustered: the title counts on this extra row when it
        // subtracts one.
        report.push_back({-1, gallery.unclustered(), -1, {}});
    }

    // Faces grouped by photo, so that each photo is decoded once.
    std::map<std::string, std::vector<int>> byPhoto;
    GallerySheet out;
    std::map<int, SheetFace> faces;
    for (const ClusterRecord& c : report) {
        for (int id : c.members) {
            // Creates the entry, so a face that never gets a thumbnail is still in the map given
            // to drawContactSheet.
            faces[id];
            ++out.faces;
            const fcgallery::FaceSource& s = gallery.source(id);
            if (!s.photo.empty()) byPhoto[s.photo].push_back(id);
        }
    }
    for (const auto& [photo, ids] : byPhoto) {
        RgbImage picture;
        try {
            picture = readPicture(photo);
        } catch (const std::runtime_error& e) {
            out.problems.push_back(e.what());
            continue;
        }
        for (int id : ids) {
            const fcgallery::FaceSource& s = gallery.source(id);
            faces[id].thumbnail =
                thumbnail(picture, itf_tov_faceroi{s.x, s.y, s.width, s.height}, kSheetThumb);
        }
    }
    const auto count = [](std::size_t n, const char* one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
    };
    // For the whole gallery, five rows are four persons and the unclustered row: "4 persons, ...".
    // For one person the id is the one the gallery returned, which can differ from the one asked
    // for.
    const std::string title =
        person != fcgallery::kNoPerson
            ? "person " + std::to_string(report[0].id) + ", " + count(out.faces, "face")
            : count(report.size() - 1, "person") + ", " + count(out.faces, "face");
    out.sheet = drawContactSheet(report, faces, title, labels);
    return out;
}

}  // namespace fctool

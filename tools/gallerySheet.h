#ifndef FC_TOOLS_GALLERYSHEET_H
#define FC_TOOLS_GALLERYSHEET_H

// The gallery's contact sheet: one row per person (id, label and size at
// the row's left), its faces as thumbnails cut from their photos, then the
// unclustered faces. A face whose photo is unknown or cannot be read is drawn
// as a grey placeholder, and each such photo is reported once.

#include <string>
#include <vector>

#include "gallery/FaceGallery.h"
#include "tools/contactSheet.h"

namespace fctool {

struct GallerySheet {
    ContactSheet sheet;
    int faces = 0;                      ///< faces drawn
    std::vector<std::string> problems;  ///< photos that could not be read, one message each
};

/// Draws every person, or only person (after aliases) when it is not
/// fcgallery::kNoPerson; the unclustered row is drawn only for the whole
/// gallery. Photos are read one at a time, each once.
/// @throws fcgallery::GalleryError for an unknown person.
GallerySheet drawGallerySheet(const fcgallery::FaceGallery& gallery, int person);

/// A person's representative photo: the photo of its first face that has
/// one; empty when none has.
std::string representativePhoto(const fcgallery::FaceGallery& gallery,
                                const fcgallery::PersonView& person);

}  // namespace fctool

#endif  // FC_TOOLS_GALLERYSHEET_H

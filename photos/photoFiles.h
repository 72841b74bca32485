#ifndef FC_PHOTOS_PHOTOFILES_H
#define FC_PHOTOS_PHOTOFILES_H

// The photo files under folders: recursing, following symbolic links to
// folders and files, and going round a folder loop made of links only once.

#include <string>
#include <vector>

#include "photos/photoFaces.h"

namespace fcphotos {

/// Whether the name ends in .jpg, .jpeg or .png, in any case.
bool hasPhotoExtension(const std::string& name);

/// The name a photo is kept under: its absolute path with every link
/// resolved, so that two ways to one file, or a run from another folder, give
/// the same name. The path itself when it cannot be resolved.
std::string absolutePhotoName(const std::string& path);

struct PhotoListing {
    std::vector<std::string> photos;    ///< sorted by path (byte order), each file once
    std::vector<SkippedPhoto> skipped;  ///< folders that could not be read, loops, missing roots
};

/// Every photo file (hasPhotoExtension) under the roots, each a folder or a
/// file (a file given by name is taken whatever its extension). A file with
/// two names (a link) is listed once, under the first name met in a
/// depth-first walk in byte order of the names. A folder
/// reached again through a link (a loop, or two links to one folder) is
/// listed once, the second way noted in skipped; a folder or root that
/// cannot be read is noted there too and the rest listed.
PhotoListing listPhotos(const std::vector<std::string>& roots);

}  // namespace fcphotos

#endif  // FC_PHOTOS_PHOTOFILES_H

#ifndef FC_PYTHON_PHOTOBINDING_H
#define FC_PYTHON_PHOTOBINDING_H

// The photos part of the module, shared by read_photos and Gallery.add_photos.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "photos/photoFaces.h"
#include "python/binding.h"

namespace fcpy {

struct PhotoRead {
    fcphotos::PhotoBatch batch;                   ///< its skipped list holds the listing's too
    std::vector<fcphotos::SkippedPhoto> skipped;  ///< folders and names the listing skipped
    std::map<std::string, std::string> names;     ///< photo as found -> absolute name
    std::size_t already = 0;                      ///< photos left out by skipNames
};

/// Lists the photos under roots, leaves out those whose absolute name (links
/// resolved) is in skipNames, and reads the others with the interpreter lock
/// released. progress as for read_photos. Needs the interpreter lock.
/// @throws std::invalid_argument, std::runtime_error as readPhotos does;
///         py::error_already_set from progress or Ctrl-C.
PhotoRead readPhotoFiles(const std::vector<std::string>& roots, const std::string& modelConfig,
                         int threads, int minFace, py::handle progress,
                         const std::set<std::string>& skipNames);

/// read_photos' dict of numpy arrays and lists.
py::dict photoDict(const PhotoRead& read);

/// Adds read_photos and MIN_FACE to the module.
void bindPhotos(py::module_& m);

}  // namespace fcpy

#endif  // FC_PYTHON_PHOTOBINDING_H

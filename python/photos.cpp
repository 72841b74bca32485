// fcengine.read_photos and Gallery.add_photos: photo files to faces through
// the photos library (photos/photoFaces.h), read on threads without the
// interpreter lock; progress and Ctrl-C are handled on the calling thread.

#include <pybind11/stl.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "photos/photoFaces.h"
#include "photos/photoFiles.h"
#include "python/photoBinding.h"

namespace fcpy {
namespace {

// Calls progress("read", done, total) with the interpreter lock, after the
// signal handlers (Ctrl-C) when called from the main thread.
fcphotos::PhotoProgress readProgress(py::handle callable) {
    // Fixed when the function is made, on the thread that called into the module; on other threads
    // there are no handlers to run.
    const bool signals = onMainThread();
    if (callable.is_none() && !signals) return {};
    // Holds the callable without owning it, so it may be used only while the Python call that
    // passed it is running. The photos library reports just two counts; the step name 'read' is
    // added here.
    return [callable, signals](std::size_t done, std::size_t total) {
        py::gil_scoped_acquire gil;
        // Checked before the callable runs, so a Ctrl-C ends the reading without another progress
        // report.
        if (signals && PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!callable.is_none()) callable("read", done, total);
    };
}

}  // namespace

// Lists first, then filters, then reads, so known photos cost a name lookup and are never decoded.
// For example, 5 photos found with 2 of them in skipNames give already = 2 and 3 photos to read.
PhotoRead readPhotoFiles(const std::vector<std::string>& roots, const std::string& modelConfig,
                         int threads, int minFace, py::handle progress,
                         const std::set<std::string>& skipNames) {
    PhotoRead out;
    // Made before the interpreter lock is released, because it inspects the Python callable.
    const fcphotos::PhotoProgress steps = readProgress(progress);
    unlocked([&] {
        const fcphotos::PhotoListing listing = fcphotos::listPhotos(roots);
        out.skipped = listing.skipped;
        std::vector<std::string> fresh;
        for (const std::string& p : listing.photos) {
            const std::string name = fcphotos::absolutePhotoName(p);
            // Compares the resolved name, so a photo reached through a link or a relative path is
            // still recognised as the one already known.
            if (skipNames.count(name) != 0) {
                ++out.already;
                continue;
            }
            // The path as found is what gets read and reported back; names keeps the way from it
            // to the absolute name, which add_photos needs for each face.
            fresh.push_back(p);
            out.names[p] = name;
        }
        fcphotos::PhotoOptions options;
        options.modelConfig = modelConfig;
        options.threads = threads;
        options.detect.minFace = minFace;
        fcphotos::PhotoBatch batch = fcphotos::readPhotos(fresh, options, steps);
        out.batch = std::move(batch);
        // Must follow the move above, which replaces the whole batch. The listing's entries go to
        // the front, ahead of the photos that failed while being read.
        out.batch.skipped.insert(out.batch.skipped.begin(), out.skipped.begin(), out.skipped.end());
        // Replaces the count of the photos read with that of the photos found, those left out
        // included: 5 in the example above, not 3.
        out.batch.photos = listing.photos.size();
        return 0;
    });
    return out;
}

// Creates Python objects throughout, so it needs the interpreter lock. Row i of features, boxes
// and scores and entry i of paths describe the same face.
py::dict photoDict(const PhotoRead& r) {
    const std::vector<fcphotos::PhotoFace>& faces = r.batch.faces;
    const py::ssize_t n = static_cast<py::ssize_t>(faces.size());
    // With no faces the shape is still (0, 256), so callers can stack or pass on the result
    // without a special case.
    py::array_t<float> features({n, static_cast<py::ssize_t>(fcphotos::kFeatureLength)});
    py::array_t<std::int32_t> boxes({n, py::ssize_t{4}});
    py::array_t<double> scores(n);
    py::list paths;
    // These accessors skip the bounds check on each element; the loops stay within the shapes
    // given above, and each face must bring kFeatureLength values.
    auto f = features.mutable_unchecked<2>();
    auto b = boxes.mutable_unchecked<2>();
    auto s = scores.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        const fcphotos::PhotoFace& face = faces[static_cast<std::size_t>(i)];
        for (int k = 0; k < fcphotos::kFeatureLength; ++k) f(i, k) = face.feature[k];
        b(i, 0) = face.box.x;
        b(i, 1) = face.box.y;
        b(i, 2) = face.box.width;
        b(i, 3) = face.box.height;
        s(i) = face.box.score;
        paths.append(face.photo);
    }
    // The batch's list already contains the listing's entries, so adding r.skipped here would
    // report them twice.
    py::list skipped;
    for (const fcphotos::SkippedPhoto& p : r.batch.skipped)
        skipped.append(py::make_tuple(p.photo, p.reason));
    py::dict d;
    d["features"] = features;
    d["boxes"] = boxes;
    d["scores"] = scores;
    d["paths"] = paths;
    d["skipped"] = skipped;
    d["without_face"] = py::cast(r.batch.withoutFace);
    d["photos"] = r.batch.photos;
    return d;
}

void bindPhotos(py::module_& m) {
    m.attr("MIN_FACE") = fcphotos::kMinFaceSide;
    m.def(
        "read_photos",
        [](const std::vector<std::string>& paths, const std::string& modelConfig, int threads,
           int minFace, py::handle progress) {
            // The empty set of names leaves no photo out, so already stays 0 and is not part of
            // this dict; add_photos adds that key itself.
            return photoDict(readPhotoFiles(paths, modelConfig, threads, minFace, progress, {}));
        },
        py::arg("paths"), py::arg("model_config"), py::kw_only(), py::arg("threads") = 1,
        py::arg("min_face") = fcphotos::kMinFaceSide, py::arg("progress") = py::none(),
        "Finds and describes the faces of photo files (JPEG, PNG; folders are walked,\n"
        "following links, each photo once). model_config: the model library's text\n"
        "('standin-v1' is the stand-in, which does not recognise faces). Returns a dict:\n"
        "  features  float32 (N, 256), one row a face\n"
        "  boxes     int32 (N, 4): x, y, width, height in the photo as shown (EXIF\n"
        "            orientation applied), clipped to it\n"
        "  scores    float64 (N,): the detector's confidence, larger is surer\n"
        "  paths     list of N str: each face's photo, as found under paths\n"
        "  skipped   list of (path, message): unreadable photos and folders\n"
        "  without_face  list of str; photos  the number of photos found\n"
        "Faces come in path order, the surest first within a photo, whatever threads\n"
        "(1 .. 64). progress: None or progress('read', done, total) on this thread.\n"
        "Ctrl-C stops the work (KeyboardInterrupt). Raises RuntimeError when the model\n"
        "library refuses model_config, ValueError for threads out of range.");
}

}  // namespace fcpy

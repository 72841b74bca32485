// fcengine.Gallery: the growing gallery (gallery/FaceGallery.h) over an
// Engine. A gallery has a lock of its own, taken without the interpreter
// lock; a batch then takes the engine's, always in that order.

#include <pybind11/stl.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gallery/FaceGallery.h"
#include "python/binding.h"
#if FC_PYTHON_PHOTOS
#include "python/photoBinding.h"
#endif
#if FC_PYTHON_SHEET
#include "tools/gallerySheet.h"
#include "tools/rgbImage.h"
#endif

namespace fcpy {
namespace {

using fcgallery::FaceGallery;
using fcgallery::GalleryError;
using fcgallery::PersonView;
using fcgallery::RequestReport;

// Exposes the growing face gallery to Python as a guarded object, plus the read-only values its
// calls return. Arguments are turned into plain C++ data while the interpreter lock is held;
// Gallery::locked then gives that lock up, takes the gallery's mutex and runs the work. Calls that
// compare or cluster faces nest the engine's withEngine inside it, and galleryRequest adds
// progress callbacks, which take the interpreter lock back for each step. m_gallery is reached
// only through locked, so m_lock covers each use of it after construction. Results leave locked as
// values.
class Gallery {
public:
    Gallery() = default;
    // Takes over a gallery built elsewhere (from_json, load). The mutex and the atomic make this
    // class neither copyable nor movable, so those two construct it in place on the heap.
    explicit Gallery(FaceGallery gallery) : m_gallery(std::move(gallery)) {}

    /// Runs work(gallery) under the gallery's lock, without the interpreter's.
    /// @throws GalleryError on the thread that holds the lock already (from
    ///         a progress callable), which would wait for itself.
    template <typename Work>
    auto locked(Work&& work) {
        // Read without m_lock, hence the atomic. Only the thread itself ever stores its own id, so
        // a match is certain to mean that this thread is inside work further up the stack; another
        // holder's id just leads to the ordinary wait below.
        if (m_holder.load() == std::this_thread::get_id()) {
            throw GalleryError(
                "a gallery call made from inside a running call of the same gallery (its "
                "progress callable) would wait for itself");
        }
        // The interpreter lock goes first and the mutex second. Waiting for m_lock with the
        // interpreter lock held would deadlock against a holder whose progress callback is waiting
        // for the interpreter lock.
        return unlocked([&] {
            std::lock_guard<std::mutex> hold(m_lock);
            m_holder.store(std::this_thread::get_id());
            // Clears the holder on a normal return and on an exception alike. Declared after hold,
            // it is destroyed before it, so the id is gone before the mutex opens; the other way
            // round it could wipe the id the next holder has just stored.
            struct Leave {
                std::atomic<std::thread::id>& holder;
                ~Leave() { holder.store(std::thread::id()); }
            } leave{m_holder};
            // Runs without the interpreter lock, so work must not touch Python objects unless it
            // takes that lock itself. The auto return types drop references: what comes back is a
            // copy made while m_lock is still held, not a reference into the gallery.
            return work(m_gallery);
        });
    }

private:
    std::mutex m_lock;
    // A default id belongs to no running thread, so an idle gallery never matches the caller in
    // locked.
    std::atomic<std::thread::id> m_holder{};
    FaceGallery m_gallery;
};

// A gallery call's progress: with the interpreter lock taken, the signal
// handlers (Ctrl-C) when the call was made on the main thread, then
// callable(step, done, total) unless it is None. Every call comes before the
// gallery changes, so a Python exception may stop the work at any of them.
fcgallery::Progress galleryProgress(py::handle callable) {
    // Asked once, here on the calling thread, because Python runs signal handlers on its main
    // thread only.
    const bool signals = onMainThread();
    // With no callable and no signals to look at, an empty Progress saves taking the interpreter
    // lock at each step.
    if (callable.is_none() && !signals) return {};
    // The callable is captured as a bare handle: copying the function changes no reference count
    // and so is allowed without the interpreter lock. It owns nothing, so the Progress must not
    // outlive the call whose argument keeps the callable alive.
    return [callable, signals](const char* step, std::size_t done, std::size_t total) {
        // The work runs with the interpreter lock released by locked. Declared first, this guard
        // also outlasts the temporary objects made for the call to the callable.
        py::gil_scoped_acquire gil;
        // A nonzero result means a handler raised, for instance KeyboardInterrupt.
        // error_already_set takes that pending Python error along as a C++ exception, which
        // unwinds through the gallery's work and both locks.
        if (signals && PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!callable.is_none()) callable(step, done, total);
    };
}

// Runs a request of the gallery on engine: progress for the gallery's
// steps, and the engine's own for Ctrl-C and Engine.cancel() inside it.
template <typename Request>
RequestReport galleryRequest(Gallery& g, py::handle engine, py::handle progress,
                             Request&& request) {
    // The engine object and both progress functions are resolved here, while the interpreter lock
    // is still held; after locked has released it, the Python handles may no longer be examined.
    fcfront::EngineFront& front = engineFront(engine);
    const fcgallery::Progress steps = galleryProgress(progress);
    const fcfront::Progress inside = engineProgress(py::none());
    // The gallery's lock is the outer one and the engine's the inner one, as in identify and
    // identify_threshold. A call taking them in the opposite order could deadlock with this one.
    return g.locked([&](FaceGallery& gallery) {
        return front.withEngine([&](FaceRecognition& e) { return request(gallery, e, steps); },
                                inside);
    });
}

// Pairs row i of features with ids[i] and copies both into C++ memory, so that the request can run
// without the interpreter lock and without depending on the arrays. Needs the interpreter lock.
std::vector<fcgallery::NewFace> newFaces(py::handle features, py::handle ids) {
    const FloatArray rows = floatRows(features, "features", false);
    const std::vector<int> faceIds = intList(ids, "ids");
    // The loop below is driven by the number of ids, so this check also keeps it inside the array:
    // 3 ids for 2 rows would otherwise read a third row past the end. The cast is there because
    // numpy shapes are signed.
    if (static_cast<py::ssize_t>(faceIds.size()) != rows.shape(0)) {
        throw py::value_error("ids has " + std::to_string(faceIds.size()) + " entries for " +
                              std::to_string(rows.shape(0)) + " features");
    }
    std::vector<fcgallery::NewFace> faces(faceIds.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        faces[i].id = faceIds[i];
        // Rows are taken to lie one after another without gaps: with 256 values a row, row 2
        // starts at float 512.
        const float* row = rows.data() + i * fcfront::kFeatureLength;
        faces[i].feature.assign(row, row + fcfront::kFeatureLength);
    }
    return faces;
}

}  // namespace

void bindGallery(py::module_& m) {
    // Static because the translator below refers to it long after bindGallery has returned. With
    // RuntimeError as its base, Python code that catches RuntimeError catches this too.
    static py::exception<GalleryError> galleryError(m, "GalleryError", PyExc_RuntimeError);
    galleryError.doc() = "A gallery operation cannot be done; the gallery is unchanged.";
    // pybind11 stores a translator as a plain function pointer, so the lambda cannot capture
    // anything; it reaches galleryError only because that is static.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Only GalleryError is caught. Any other exception leaves this function again, which
            // is how pybind11 learns that it must try the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const GalleryError& e) {
            galleryError(e.what());
        }
    });

    py::class_<PersonView>(m, "Person", "A person of a gallery. Immutable.")
        .def_property_readonly("id", [](const PersonView& p) { return p.id; })
        .def_property_readonly(
            "label", [](const PersonView& p) { return p.label; },
            "The user's name for the person; empty: none.")
        .def_property_readonly(
            "faces", [](const PersonView& p) { return py::tuple(py::cast(p.faces)); },
            "Face ids, in the order they joined.")
        .def_property_readonly(
            "feature",
            [](py::object self) {
                // The property takes self as a Python object, not as a PersonView, because the
                // view needs the owner of the memory next to the vector it shows.
                return readOnlyView(self, self.cast<const PersonView&>().feature);
            },
            "Normalised mean of the faces' features, read-only float32 (256,).")
        .def("__repr__", [](const PersonView& p) {
            // For example Person(id=7, label='Team', 3 faces). The label is inserted as it is,
            // without escaping quotes, so the text is for reading and not for parsing.
            return "Person(id=" + std::to_string(p.id) + ", label='" + p.label + "', " +
                   std::to_string(p.faces.size()) + " faces)";
        });

    // The counters are bound directly as read-only attributes; fusions and conflicts hold C++
    // structs without a Python type of their own, so they are converted to tuples of ids instead.
    py::class_<RequestReport>(m, "GalleryReport", "What one gallery request did.")
        .def_readonly("faces", &RequestReport::faces, "faces loaded into the engine")
        .def_readonly("reloaded", &RequestReport::reloaded, "unclustered faces loaded again")
        .def_readonly("handed_back", &RequestReport::handedBack, "persons handed back")
        .def_readonly("new_persons", &RequestReport::newPersons)
        .def_readonly("moved_faces", &RequestReport::movedFaces,
                      "faces that left a person that stays (not those of fused persons)")
        .def_readonly("placed", &RequestReport::placed,
                      "unclustered faces that joined a person they meet")
        .def_readonly("unclustered", &RequestReport::unclustered, "unclustered faces afterwards")
        .def_readonly("matching_pairs", &RequestReport::matchingPairs)
        .def_readonly("estimated_bytes", &RequestReport::estimatedBytes)
        .def_readonly("seconds", &RequestReport::seconds)
        .def_property_readonly(
            "fusions",
            [](const RequestReport& r) {
                // Built anew at each access, so changing the returned list leaves the report as it
                // was. Code that loops over it many times should keep the list.
                py::list out;
                for (const auto& f : r.fusions) out.append(py::make_tuple(f.absorbed, f.survivor));
                return out;
            },
            "(absorbed, survivor) person ids the engine fused")
        .def_property_readonly(
            "conflicts",
            [](const RequestReport& r) {
                py::list out;
                for (const auto& c : r.conflicts) out.append(py::make_tuple(c.first, c.second));
                return out;
            },
            "(first, second) persons kept apart although the engine fused them");

    py::class_<fcgallery::Identification>(m, "Identification",
                                          "The likeliest persons of one face. Immutable.")
        .def_readonly("person", &fcgallery::Identification::person,
                      "the person named, or Gallery.NO_PERSON when none meets the threshold")
        .def_readonly("threshold", &fcgallery::Identification::threshold,
                      "the score it was decided at (Gallery.identify_threshold)")
        .def_property_readonly(
            "best",
            [](const fcgallery::Identification& id) {
                // Keeps the order of id.best. The pairs are listed even when person is NO_PERSON,
                // so a caller can still see who came close to the threshold.
                py::list out;
                for (const fcgallery::Candidate& c : id.best)
                    out.append(py::make_tuple(c.person, c.score));
                return out;
            },
            "(person, score 0..1023) of the k best persons, best first")
        .def("__repr__", [](const fcgallery::Identification& id) {
            // Gives the number of candidates, not the candidates: Identification(person=4, 3
            // listed).
            return "Identification(person=" + std::to_string(id.person) + ", " +
                   std::to_string(id.best.size()) + " listed)";
        });

    // The methods below share one pattern: convert the arguments, call g.locked, let pybind11
    // convert the returned value. A new method must go through locked as well, and must build
    // Python objects only after it has returned.
    py::class_<Gallery>(m, "Gallery",
                        "Persons with stable ids that grow batch by batch, with the user's\n"
                        "labels and decisions, which no later batch undoes. Every operation\n"
                        "that raises GalleryError leaves the gallery unchanged.")
        .def(py::init<>())
        .def_property_readonly_static("NO_PERSON", [](py::object) { return fcgallery::kNoPerson; })
        .def_property_readonly_static("NEW_PERSON",
                                      [](py::object) { return fcgallery::kNewPerson; })
        .def(
            "add_batch",
            [](Gallery& g, py::handle engine, py::handle features, py::handle ids,
               py::handle progress) {
                // Done before any lock is taken: a wrong shape or count raises here without
                // waiting for a running request. faces stays alive in this frame while the request
                // refers to it.
                const std::vector<fcgallery::NewFace> faces = newFaces(features, ids);
                return galleryRequest(g, engine, progress,
                                      [&](FaceGallery& gallery, FaceRecognition& e,
                                          const fcgallery::Progress& steps) {
                                          return gallery.addBatch(e, faces, steps);
                                      });
            },
            py::arg("engine"), py::arg("features"), py::arg("ids"),
            py::arg("progress") = py::none(),
            "Adds faces (float32 (N, 256), N new unique ids) in one request of engine.\n\n"
            "progress: None, or a callable progress(step, done, total) called on this\n"
            "thread with the interpreter lock: step is 'scan' (unclustered faces looked\n"
            "at), 'load', 'cluster' (the engine's request) or 'map' (its clusters read\n"
            "back), done of total units of it. Every call comes before the gallery\n"
            "changes: an exception it raises stops the work and is raised here, with the\n"
            "gallery unchanged. It must not call this gallery or engine, but\n"
            "engine.cancel(). Ctrl-C on the main thread and engine.cancel() from another\n"
            "thread (CancelledError) stop the work the same way.")
        .def(
            "consolidate",
            [](Gallery& g, py::handle engine, std::size_t memoryLimit, py::handle progress) {
                // The whole consolidation holds the gallery's lock, so other threads' calls on
                // this gallery wait until it ends, though they release the interpreter lock while
                // waiting.
                return galleryRequest(g, engine, progress,
                                      [&](FaceGallery& gallery, FaceRecognition& e,
                                          const fcgallery::Progress& steps) {
                                          return gallery.consolidate(e, steps, memoryLimit);
                                      });
            },
            py::arg("engine"), py::arg("memory_limit") = 0, py::arg("progress") = py::none(),
            "One request over every face, keeping labels and decisions; refused up front\n"
            "when the engine's working set of it exceeds memory_limit (0: what the process\n"
            "can obtain, the engine's own check).\n"
            "progress, Ctrl-C and engine.cancel() as for add_batch (without its 'scan').")
        .def(
            "identify",
            [](Gallery& g, py::handle engine, py::handle features, int k) {
                // The queries are copied out of the numpy array for the same reason as in
                // newFaces: the scoring runs without the interpreter lock. An array of shape (0,
                // 256) gives no queries.
                const FloatArray rows = floatRows(features, "features", false);
                std::vector<std::vector<float>> queries(static_cast<std::size_t>(rows.shape(0)));
                for (std::size_t i = 0; i < queries.size(); ++i) {
                    const float* row = rows.data() + i * fcfront::kFeatureLength;
                    queries[i].assign(row, row + fcfront::kFeatureLength);
                }
                fcfront::EngineFront& front = engineFront(engine);
                // Same nesting of locks as galleryRequest, but without a Progress, since identify
                // reports no steps to Python.
                return g.locked([&](FaceGallery& gallery) {
                    return front.withEngine(
                        [&](FaceRecognition& e) { return gallery.identify(e, queries, k); });
                });
            },
            py::arg("engine"), py::arg("features"), py::arg("k") = 3,
            "The k best persons of each face (float32 (N, 256)) by the engine's score\n"
            "with each person's feature, and the one named when the best meets the\n"
            "threshold the gallery sets from its own persons (identify_threshold).\n"
            "Reads the gallery only. A list of Identification, one per face.")
        .def(
            "identify_threshold",
            [](Gallery& g, py::handle engine) {
                fcfront::EngineFront& front = engineFront(engine);
                // Although it only reads, this takes both locks: the threshold is worked out from
                // the gallery's persons with the engine's help.
                return g.locked([&](FaceGallery& gallery) {
                    return front.withEngine(
                        [&](FaceRecognition& e) { return gallery.identifyThreshold(e); });
                });
            },
            py::arg("engine"),
            "The score from which identify names a person: just above what about one\n"
            "clustered face in a hundred scores with another person's feature, or the\n"
            "engine's recommendation bar (921) while the gallery is too small to say.")
#if FC_PYTHON_PHOTOS
        .def(
            "add_photos",
            [](Gallery& g, py::handle engine, const std::vector<std::string>& paths, int threads,
               int minFace, py::handle progress) {
                // Photos the gallery holds are not read again; new ids follow its last.
                std::set<std::string> known;
                // Stays 0 for an empty gallery, so its first face gets id 0.
                int nextId = 0;
                // First of two separate holds of the gallery's lock. It gathers what the reading
                // needs and ends before any photo is opened.
                g.locked([&](FaceGallery& x) {
                    for (const auto& [face, person] : x.faceAssignments()) {
                        // Overwritten on each round, so the last entry decides: after faces 0, 1
                        // and 41 the next id is 42. This counts on faceAssignments listing the
                        // faces by ascending id.
                        nextId = face + 1;
                        // Faces without a known photo, such as those given to add_batch as bare
                        // features, have nothing to compare and are passed over. Several faces of
                        // one photo make a single entry in the set.
                        if (!x.source(face).photo.empty()) known.insert(x.source(face).photo);
                    }
                    return 0;
                });
                // Runs without the gallery's lock, so other threads can use the gallery while
                // photos are decoded. An exception here, from progress or Ctrl-C, comes before the
                // gallery is touched.
                const PhotoRead read = readPhotoFiles(paths, engineFront(engine).config(), threads,
                                                      minFace, progress, known);
                std::vector<fcgallery::NewFace> faces;
                for (const fcphotos::PhotoFace& f : read.batch.faces) {
                    // Stores the absolute name, not the path as found, because the next add_photos
                    // compares its photos with exactly this text. Ids are given out in the order
                    // of the batch: with nextId at 42, three faces become 42, 43 and 44.
                    faces.emplace_back(nextId++, f.feature,
                                       fcgallery::FaceSource{read.names.at(f.photo), f.box.x,
                                                             f.box.y, f.box.width, f.box.height});
                }
                py::dict d = photoDict(read);
                d["already"] = read.already;
                // Set beforehand so that the key exists in either case; it is replaced only when a
                // request runs.
                d["report"] = py::none();
                // When every photo was known or showed no face, neither the engine nor the gallery
                // is asked for anything, and the caller still gets the lists of skipped and
                // faceless photos.
                if (!faces.empty()) {
                    // The second hold of the gallery's lock. The same callable now receives the
                    // gallery's steps after the 'read' ones. If this raises, the dict is dropped
                    // and the caller sees only the exception.
                    d["report"] = galleryRequest(g, engine, progress,
                                                 [&](FaceGallery& gallery, FaceRecognition& e,
                                                     const fcgallery::Progress& steps) {
                                                     return gallery.addBatch(e, faces, steps);
                                                 });
                }
                return d;
            },
            py::arg("engine"), py::arg("paths"), py::kw_only(), py::arg("threads") = 1,
            py::arg("min_face") = fcphotos::kMinFaceSide, py::arg("progress") = py::none(),
            "Adds the faces of photo files and folders in one batch, read with the\n"
            "engine's own model text. Photos the gallery holds already (by absolute\n"
            "path, links resolved) are left out. Returns read_photos' dict with\n"
            "'already' (photos left out) and 'report' (the GalleryReport, None when no\n"
            "face was new). progress gets ('read', done, total) while photos are read,\n"
            "then the steps of add_batch; Ctrl-C stops the work, the gallery unchanged.")
        .def(
            "source",
            [](Gallery& g, int face) {
                // Kept as a value, so the tuple below can be built after the lock is gone and the
                // interpreter lock is back.
                const fcgallery::FaceSource s =
                    g.locked([&](FaceGallery& x) { return x.source(face); });
                // Both returns are wrapped as py::object because a lambda without a declared
                // return type needs the same type from each of them.
                if (s.photo.empty()) return py::object(py::none());
                return py::object(
                    py::make_tuple(s.photo, py::make_tuple(s.x, s.y, s.width, s.height)));
            },
            py::arg("face"), "(photo path, (x, y, width, height)) of a face, or None when unknown.")
#endif
#if FC_PYTHON_SHEET
        .def(
            "sheet",
            [](Gallery& g, const std::string& path, int person) {
                // Drawing and writing the file both happen under the gallery's lock, so the sheet
                // shows one state of the gallery; other calls on it wait until the PNG is written.
                const fctool::GallerySheet sheet = g.locked([&](FaceGallery& x) {
                    fctool::GallerySheet drawn = fctool::drawGallerySheet(x, person);
                    fctool::writePng(path, drawn.sheet.image);
                    // Handed out of locked so that the Python tuple is made only once the
                    // interpreter lock is held again.
                    return drawn;
                });
                return py::make_tuple(sheet.faces, sheet.problems);
            },
            py::arg("path"), py::arg("person") = fcgallery::kNoPerson,
            "Draws the persons (or one person) as rows of face thumbnails cut from their\n"
            "photos, with ids, labels and sizes, then the unclustered faces, into the PNG\n"
            "file path. Returns (faces drawn, messages about photos that could not be\n"
            "read, whose faces are grey placeholders).")
#endif
        .def("persons",
             [](Gallery& g) { return g.locked([](FaceGallery& x) { return x.persons(); }); })
        .def(
            "person",
            [](Gallery& g, int id) {
                return g.locked([&](FaceGallery& x) { return x.person(id); });
            },
            py::arg("id"), "The person an id stands for, after fusions.")
        .def("unclustered",
             [](Gallery& g) { return g.locked([](FaceGallery& x) { return x.unclustered(); }); })
        .def(
            "assignments",
            [](Gallery& g) { return g.locked([](FaceGallery& x) { return x.faceAssignments(); }); },
            "(face id, person id) for every face; NO_PERSON when unclustered.")
        .def("__len__",
             [](Gallery& g) { return g.locked([](FaceGallery& x) { return x.faceCount(); }); })
        .def(
            "rename",
            [](Gallery& g, int id, const std::string& label) {
                return g.locked([&](FaceGallery& x) { return x.rename(id, label); });
            },
            py::arg("person"), py::arg("label"), "Sets a label ('' removes it); returns the id.")
        .def(
            "move_face",
            [](Gallery& g, int face, int to) {
                // The return value matters for NEW_PERSON: it is how the caller learns the id of
                // the person just created.
                return g.locked([&](FaceGallery& x) { return x.moveFace(face, to); });
            },
            py::arg("face"), py::arg("to"),
            "Moves a face to a person, NEW_PERSON or NO_PERSON; returns its person.")
        .def(
            "merge",
            [](Gallery& g, int into, int from) {
                // The Python argument is called from_ because from is a keyword there. The
                // survivor is returned, so callers should go on with that id and not assume which
                // of the two it is.
                return g.locked([&](FaceGallery& x) { return x.merge(into, from); });
            },
            py::arg("into"), py::arg("from_"),
            "Merges person from_ into into; returns the survivor.")
        .def("to_json",
             [](Gallery& g) { return g.locked([](FaceGallery& x) { return x.toJson(); }); })
        .def_static(
            "from_json",
            [](const std::string& text, const std::string& name) {
                // Needs no gallery lock, since no other thread can know the object yet. Unlike
                // load, it keeps the interpreter lock while parsing.
                return std::make_unique<Gallery>(FaceGallery::fromJson(text, name));
            },
            py::arg("text"), py::arg("name") = "<string>")
        .def(
            "save",
            [](Gallery& g, const std::string& path) {
                // The lock is held until the file is written, so no other thread can change the
                // gallery halfway through the save.
                g.locked([&](FaceGallery& x) {
                    x.save(path);
                    return 0;
                });
            },
            py::arg("path"), "Writes the gallery atomically (a temporary file renamed over path).")
        .def_static(
            "load",
            [](const std::string& path) {
                // Only the file work runs without the interpreter lock; the Gallery is created
                // after it is back and passes to Python through its unique_ptr. An exception from
                // load leaves no object behind.
                return std::make_unique<Gallery>(unlocked([&] { return FaceGallery::load(path); }));
            },
            py::arg("path"));
}

}  // namespace fcpy

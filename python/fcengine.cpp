// The Python module fcengine: the engine's operations on numpy arrays. Every
// input is checked before the engine sees it, errors become Python exceptions
// with their reason, and the interpreter lock is released while the engine
// works, so other Python threads run meanwhile.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "front/EngineFront.h"
#include "python/binding.h"
#if FC_PYTHON_PHOTOS
#include "python/photoBinding.h"
#endif

namespace py = pybind11;
using fcfront::Cluster;
using fcfront::EngineFront;
using fcfront::ErrorKind;
using fcfront::FrontError;
using fcfront::kFeatureLength;

namespace fcpy {

// A float32 array of rows x 256 values (rows = -1: one feature of shape
// (256,)), C-contiguous; a non-contiguous float32 array is copied, any other
// type is refused, since a silent conversion would change the values.
FloatArray floatRows(py::handle obj, const char* name, bool one) {
    // The checks run in the order array, dtype, shape, so the message names the first thing that
    // is wrong. A plain list of floats is refused here, though numpy could convert it.
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error(std::string(name) + " must be a numpy array of float32, not " +
                             std::string(py::str(py::type::of(obj).attr("__name__"))));
    }
    // The borrow itself checks nothing, so it may come only after the isinstance test above. It
    // takes a reference of its own.
    py::array any = py::reinterpret_borrow<py::array>(obj);
    // array_t<float> without a layout flag compares the dtype alone. A strided float32 array, such
    // as every second row of a larger one, therefore passes here and is packed by ensure at the
    // end.
    if (!py::isinstance<py::array_t<float>>(any)) {
        throw py::type_error(std::string(name) + " must have dtype float32, not " +
                             std::string(py::str(any.dtype())));
    }
    // N itself is not checked: an array of shape (0, 256) passes, so a caller that needs at least
    // one row must see to it itself or leave it to the front.
    const bool shapeRight = one ? any.ndim() == 1 && any.shape(0) == kFeatureLength
                                : any.ndim() == 2 && any.shape(1) == kFeatureLength;
    if (!shapeRight) {
        // Writes the shape as Python prints a tuple: (3, 128) for two dimensions and (128,), with
        // the trailing comma, for one.
        std::string shape = "(";
        for (py::ssize_t d = 0; d < any.ndim(); ++d) {
            shape += (d ? ", " : "") + std::to_string(any.shape(d));
        }
        shape += any.ndim() == 1 ? ",)" : ")";
        throw py::value_error(std::string(name) + " must have shape " +
                              (one ? "(256,)" : "(N, 256)") + ", not " + shape);
    }
    // The dtype is already float32, so this converts no values: a C-contiguous array is returned
    // as it is, and another layout is copied into packed rows. The front gets a bare pointer
    // without strides, which is why the rows must be packed.
    return FloatArray::ensure(any);
}

// Integers of an int array or sequence, each in the int32 range.
std::vector<int> intList(py::handle obj, const char* name) {
    // ensure gives a null array instead of throwing when obj cannot become an array; the test of
    // any below must therefore come before any use of it.
    py::array any = py::array::ensure(obj);
    if (!any || any.ndim() != 1 || (any.dtype().kind() != 'i' && any.dtype().kind() != 'u')) {
        // numpy makes a float64 array of an empty list, whose kind is neither 'i' nor 'u'. Without
        // this exception an empty list of ids or members would be a TypeError; an empty
        // one-dimensional array of any dtype counts as no ints.
        if (any && any.ndim() == 1 && any.size() == 0) return {};
        throw py::type_error(std::string(name) + " must be a one-dimensional sequence of ints");
    }
    std::vector<int> out;
    // Generic, so that one body serves the signed and the unsigned 64-bit array. at(i) follows the
    // stride, so the array need not be contiguous.
    const auto take = [&](auto values) {
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            const auto v = values.at(i);
            // The comparison is made in the 64-bit type, before the narrowing: 2147483647 passes,
            // while 2147483648 is refused instead of wrapping to -2147483648.
            bool inRange = v <= static_cast<decltype(v)>(INT_MAX);
            // The lower bound is compiled for signed values only. Against an unsigned v, INT_MIN
            // would be converted to 18446744071562067968, and every id that passed the upper bound
            // would fail this one.
            if constexpr (std::is_signed_v<std::decay_t<decltype(v)>>)
                inRange = inRange && v >= INT_MIN;
            if (!inRange) {
                throw py::value_error(std::string(name) + "[" + std::to_string(i) +
                                      "] is out of the int32 range");
            }
            out.push_back(static_cast<int>(v));
        }
    };
    // Unsigned input keeps an unsigned 64-bit type. Cast to long long, the uint64 value
    // 18446744073709551615 would become -1 and pass the range check as a valid id.
    if (any.dtype().kind() == 'u') {
        take(py::array_t<unsigned long long, py::array::forcecast>::ensure(any));
    } else {
        take(py::array_t<long long, py::array::forcecast>::ensure(any));
    }
    return out;
}

// Compares thread identifiers, asking the threading module for the main thread's. It calls into
// Python, so it must run before the lock is released.
bool onMainThread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

fcfront::Progress engineProgress(py::handle callable) {
    // Decided once, on the thread that makes the call, and stored in the returned function.
    // PyErr_CheckSignals runs handlers on the main thread only, so calls from other threads skip
    // it.
    const bool signals = onMainThread();
    if (callable.is_none() && !signals) return {};
    // callable is captured as a handle, which counts no reference. The function may thus be copied
    // or destroyed without the interpreter lock, but whoever made it must keep the Python object
    // alive until the request ends.
    return [callable, signals](int stage, float fraction) {
        // The request runs inside unlocked, so the lock has to be taken again for each report. It
        // is released when the report returns or throws, and the engine goes on without it.
        py::gil_scoped_acquire gil;
        // The last report comes when the engine no longer stops: a signal
        // then is left to the interpreter, for once the call has returned.
        if (signals && fraction < 1.0f && PyErr_CheckSignals() != 0) throw py::error_already_set();
        // Reached only when no signal handler raised. An exception from callable is thrown from
        // here through the engine's call, and unlocked takes the lock back on the way out.
        if (!callable.is_none()) callable(fcfront::stageName(stage), fraction);
    };
}

py::object readOnlyView(py::object owner, const std::vector<float>& values) {
    if (values.empty()) return py::none();
    // Passing owner as the base makes numpy refer to the vector's own memory; without a base
    // pybind11 would copy the values. The vector must not be resized or reassigned while a view
    // exists, which holds for a Cluster in Python, since its properties have no setters.
    py::array_t<float> view(static_cast<py::ssize_t>(values.size()), values.data(), owner);
    // With a base that is not an array, pybind11 creates the view writable. The flag is cleared
    // before Python sees the view, so that a script cannot change a feature that has passed
    // checkCluster.
    view.attr("setflags")(py::arg("write") = false);
    return std::move(view);
}

}  // namespace fcpy

namespace {

using namespace fcpy;

// The constructor of Python's Cluster. It first converts the arguments, which reports wrong types
// and shapes, and then has checkCluster judge the finished cluster as a whole, since the rules tie
// id, members, representative and feature together.
Cluster makeCluster(int id, py::handle members, int representativeId, py::handle feature) {
    Cluster c;
    c.id = id;
    c.members = intList(members, "members");
    c.representativeId = representativeId;
    // None leaves c.feature empty, the same state that readOnlyView turns back into None when the
    // property is read.
    if (!feature.is_none()) {
        const FloatArray f = floatRows(feature, "feature", true);
        c.feature.assign(f.data(), f.data() + kFeatureLength);
    }
    fcfront::checkCluster(c);
    return c;
}

// Copies the clusters out of any Python iterable; None counts as an empty list. The copies let the
// engine read them without the interpreter lock, whatever other threads do with the Python list
// meanwhile.
std::vector<Cluster> clusterList(py::handle obj, const char* name) {
    std::vector<Cluster> out;
    if (obj.is_none()) return out;
    for (py::handle item : obj) {
        // Tested before the cast so that a wrong item gives a TypeError that names the argument,
        // rather than pybind11's general cast error.
        if (!py::isinstance<Cluster>(item)) {
            throw py::type_error(std::string(name) + " must hold fcengine.Cluster objects");
        }
        out.push_back(item.cast<Cluster>());
    }
    return out;
}

// The object behind Python's Engine. Methods that take arrays or clusters turn them into C++
// values or raw pointers while they hold the interpreter lock, and then call the front inside
// unlocked, whose lambda must not touch Python objects. If the front throws, the lock is taken
// back as the stack unwinds, so the exception is translated with the lock held.
class Engine {
public:
    // A mode that is not a str is refused by the argument's type (TypeError).
    Engine(const std::string& config, const py::str& mode, int threads) {
        // Read while the lock is still held, because mode is a Python object. A wrong name is thus
        // refused before the model is initialised.
        const fcfront::Mode m = fcfront::modeNamed(mode);
        // The front is built in a local pointer and reaches m_front only when mode and thread
        // count are set too. If one of them is refused, the local pointer destroys the front and
        // no Engine object comes into being.
        m_front = unlocked([&] {
            auto front = std::make_unique<EngineFront>(config);
            front->setMode(m);
            front->setThreadCount(threads);
            return front;
        });
    }

    void close() {
        // Waiting for a running request with the interpreter lock held would deadlock: that
        // request needs the lock for its next progress report and could never finish. The same
        // holds for the other methods that wait their turn. m_front stays set after closing, so
        // later calls still have an object to ask.
        unlocked([&] {
            m_front->close();
            return 0;
        });
    }
    bool closed() {
        return unlocked([&] { return m_front->closed(); });
    }
    EngineFront& front() { return *m_front; }

    std::string mode() {
        // Only the query runs without the lock; the name is looked up after unlocked has taken it
        // back.
        return fcfront::modeName(unlocked([&] { return m_front->mode(); }));
    }
    void setMode(const py::str& mode) {
        // The name is resolved first, so an unknown mode throws before the front is touched or
        // waited for.
        const fcfront::Mode m = fcfront::modeNamed(mode);
        unlocked([&] {
            m_front->setMode(m);
            return 0;
        });
    }
    int threads() {
        return unlocked([&] { return m_front->threadCount(); });
    }
    void setThreads(int n) {
        unlocked([&] {
            m_front->setThreadCount(n);
            return 0;
        });
    }
    // Never waits: it takes no lock a running call holds.
    bool cancel() { return m_front->cancel(); }

    // Everything that needs Python happens first: the arrays are checked, the ids and known
    // clusters copied and the progress function made. Only then is the lock released for the
    // request itself.
    std::vector<Cluster> cluster(py::handle features, py::handle ids, py::handle existing,
                                 py::handle progress) {
        const FloatArray rows = floatRows(features, "features", false);
        const std::vector<int> faceIds = intList(ids, "ids");
        // The front receives a single count for both arrays, so the lengths must agree here; with
        // 3 features and 2 ids it would read past the end of faceIds. The message would then be
        // "ids has 2 entries for 3 features".
        if (static_cast<py::ssize_t>(faceIds.size()) != rows.shape(0)) {
            throw py::value_error("ids has " + std::to_string(faceIds.size()) + " entries for " +
                                  std::to_string(rows.shape(0)) + " features");
        }
        const std::vector<Cluster> known = clusterList(existing, "existing");
        // data points into the array that rows holds. rows is a local that outlives the request,
        // so the memory stays valid while the lock is released.
        const float* data = rows.data();
        const auto n = static_cast<std::size_t>(rows.shape(0));
        // Must be made before the lock is released, since it asks Python which thread this is. The
        // progress argument is held by the running Python call, which keeps the bare handle inside
        // report valid.
        const fcfront::Progress report = engineProgress(progress);
        // The lambda captures locals by reference, which is sound because it has finished before
        // they go out of scope. The returned clusters become a Python list of Cluster objects
        // after the lock is back.
        return unlocked(
            [&] { return m_front->cluster(data, n, faceIds.data(), known, {}, report); });
    }

    int recommend(py::handle clusters, py::handle feature) {
        const std::vector<Cluster> known = clusterList(clusters, "clusters");
        const FloatArray f = floatRows(feature, "feature", true);
        return unlocked([&] { return m_front->recommend(known, f.data()); });
    }

    int compare(py::handle a, py::handle b) {
        const FloatArray fa = floatRows(a, "a", true);
        const FloatArray fb = floatRows(b, "b", true);
        return unlocked([&] { return m_front->compare(fa.data(), fb.data()); });
    }

    py::array_t<float> clusterFeature(py::handle features) {
        const FloatArray rows = floatRows(features, "features", false);
        const auto n = static_cast<std::size_t>(rows.shape(0));
        const std::vector<float> v =
            unlocked([&] { return m_front->clusterFeature(rows.data(), n); });
        // No base is given here, unlike in readOnlyView, so numpy copies the values. The array is
        // the caller's own and writable, and v may be destroyed on return.
        return py::array_t<float>(static_cast<py::ssize_t>(v.size()), v.data());
    }

    py::array_t<float> extract(py::handle frame, int width, int height,
                               std::tuple<int, int, int, int> rect, py::handle landmarks) {
        // pixels keeps the buffer exported until the method returns. Python refuses to resize a
        // bytearray meanwhile, so the pointer taken from it stays valid while the lock is
        // released.
        const py::buffer_info pixels =
            py::buffer(py::reinterpret_borrow<py::object>(frame)).request();
        // Items of one byte let the element count below serve as the byte count, and contiguity
        // lets the front read the frame through one pointer without strides.
        if (pixels.itemsize != 1 || !contiguous(pixels)) {
            throw py::type_error(
                "frame must be a contiguous buffer of bytes (bytes, bytearray or "
                "a numpy uint8 array)");
        }
        FloatArray points;
        if (!landmarks.is_none()) {
            // The dtype test also establishes that landmarks is an array, so the borrow on the
            // other side of the || is reached only for one.
            if (!py::isinstance<py::array_t<float>>(landmarks) ||
                py::reinterpret_borrow<py::array>(landmarks).size() != fcfront::kLandmarkValues) {
                throw py::value_error("landmarks must be a float32 array of 13 x 2 values");
            }
            // As with the features, a strided array is packed into row order, so that the
            // coordinate pairs follow one another in memory.
            points = FloatArray::ensure(landmarks);
        }
        const itf_tov_faceroi face{std::get<0>(rect), std::get<1>(rect), std::get<2>(rect),
                                   std::get<3>(rect)};
        const auto* bytes = static_cast<const unsigned char*>(pixels.ptr);
        const auto size = static_cast<std::size_t>(pixels.size);
        const float* lm = points ? points.data() : nullptr;
        const std::vector<float> v =
            unlocked([&] { return m_front->extract(bytes, size, width, height, face, lm); });
        return py::array_t<float>(static_cast<py::ssize_t>(v.size()), v.data());
    }

private:
    // Checks C order from the last dimension to the first: each stride must equal the bytes taken
    // up by all later dimensions. For a uint8 array of shape (480, 640) the strides must be 640
    // and 1; taking every second column makes the last stride 2 and fails at once. A buffer
    // without dimensions passes.
    static bool contiguous(const py::buffer_info& info) {
        py::ssize_t expected = info.itemsize;
        for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
            if (info.strides[static_cast<std::size_t>(d)] != expected) return false;
            expected *= info.shape[static_cast<std::size_t>(d)];
        }
        return true;
    }

    std::unique_ptr<EngineFront> m_front;
};

}  // namespace

// Engine lives in an unnamed namespace, so the module's other source files cannot name it and
// reach its front through this function. The reference belongs to the Engine object, which the
// caller must keep alive while using it.
EngineFront& fcpy::engineFront(py::handle engine) { return engine.cast<Engine&>().front(); }

PYBIND11_MODULE(fcengine, m) {
    m.doc() =
        "Face clustering engine: groups 256-float face features into persons.\n\n"
        "Features are float32 numpy arrays of shape (N, 256) (one feature: (256,)); the\n"
        "stand-in model compares them by cosine similarity, so any 256-float embedding\n"
        "works. Engine calls release the interpreter lock; one Engine may be shared by\n"
        "threads, whose calls then run one at a time.";
    m.attr("FEATURE_LENGTH") = kFeatureLength;
    m.attr("DEFAULT_MODEL_CONFIG") = fcfront::kDefaultModelConfig;
    // The mode constants are the very strings that the mode argument and property accept, so
    // MODE_FAST and 'fast' are interchangeable.
    m.attr("MODE_EXACT") = fcfront::modeName(fcfront::Mode::Exact);
    m.attr("MODE_FAST") = fcfront::modeName(fcfront::Mode::Fast);
    m.attr("MAX_THREADS") = FaceRecognition::kMaxThreads;
#if FC_PYTHON_PHOTOS
    bindPhotos(m);
#endif

    // Static because the translator below is a lambda without captures, as pybind11 stores it as a
    // plain function pointer; it can reach the exception types only if they have static storage.
    static py::exception<FrontError> engineError(m, "EngineError", PyExc_RuntimeError);
    engineError.doc() =
        "The engine or the model library refused the call, or the engine is closed.";
    // A mere tag that gives the second exception object a C++ type of its own. A cancelled request
    // arrives as a FrontError of kind Cancelled.
    struct Cancelled {};
    // Derived from EngineError, so a script that catches EngineError also catches a cancellation;
    // one that tells them apart must list CancelledError first.
    static py::exception<Cancelled> cancelledError(m, "CancelledError", engineError.ptr());
    cancelledError.doc() = "Engine.cancel() stopped the request; nothing changed.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Rethrowing is the way to learn the type. Anything but a FrontError leaves this
            // lambda again, and pybind11 passes it on to the translators registered earlier, which
            // handle its own type_error and value_error.
            if (p) std::rethrow_exception(p);
        } catch (const FrontError& e) {
            // Each case sets one Python error and returns. The switch has no default, so a new
            // ErrorKind needs a case here, or the call would end with no Python error set.
            switch (e.kind()) {
                case ErrorKind::InvalidArgument: {
                    // A rule's refusal names the rule, as error.rule.
                    py::object error = py::handle(PyExc_ValueError)(e.what());
                    // The attribute is set only when a rule was broken; on other ValueErrors it is
                    // absent, so Python code should read it with getattr and a default. Carrying
                    // it is why an exception object is built here instead of calling
                    // PyErr_SetString.
                    if (e.rule()) error.attr("rule") = fcfront::ruleName(*e.rule());
                    PyErr_SetObject(PyExc_ValueError, error.ptr());
                    return;
                }
                case ErrorKind::OutOfMemory:
                    PyErr_SetString(PyExc_MemoryError, e.what());
                    return;
                case ErrorKind::Closed:
                case ErrorKind::Refused:
                    engineError(e.what());
                    return;
                case ErrorKind::Cancelled:
                    cancelledError(e.what());
                    return;
            }
        }
    });

    // Registered before Engine so that the signatures pybind11 writes into the docstrings of
    // Engine's methods show the Python name Cluster instead of the C++ type.
    py::class_<Cluster>(m, "Cluster",
                        "A cluster: id (-1 for the faces in no cluster), member face ids,\n"
                        "representative face id (-1 for id -1) and representative feature\n"
                        "(float32, shape (256,); None for id -1). Immutable.")
        .def(py::init(&makeCluster), py::arg("id"), py::arg("members"),
             py::arg("representative_id") = -1, py::arg("feature") = py::none(),
             "Builds a cluster to hand back as an existing or known cluster. A cluster with\n"
             "id >= 0 needs members, a representative among them and a float32 feature of\n"
             "256 finite values; id -1 takes no feature and the representative -1.\n"
             "Raises ValueError (the rule broken) or TypeError for anything else.")
        .def_property_readonly("id", [](const Cluster& c) { return c.id; })
        .def_property_readonly("representative_id",
                               [](const Cluster& c) { return c.representativeId; })
        .def_property_readonly(
            "members",
            [](const Cluster& c) {
                // Each access builds a new tuple of the exact size and fills every slot, so
                // nothing done in Python reaches c.members.
                py::tuple t(c.members.size());
                for (std::size_t i = 0; i < c.members.size(); ++i) t[i] = c.members[i];
                return t;
            },
            "Member face ids, a tuple.")
        .def_property_readonly(
            "feature",
            [](py::object self) { return readOnlyView(self, self.cast<const Cluster&>().feature); },
            "The representative feature, a read-only float32 array of "
            "shape (256,), or None.")
        .def("__repr__", [](const Cluster& c) {
            // Gives the number of members, not the ids, to stay short for large clusters:
            // Cluster(id=3, 2 members, representative_id=17).
            return "Cluster(id=" + std::to_string(c.id) + ", " + std::to_string(c.members.size()) +
                   " members, representative_id=" + std::to_string(c.representativeId) + ")";
        });

    // kw_only makes mode and threads keyword arguments, so a bare second argument is a TypeError.
    // As a context manager the object returns itself on entry and closes on exit; the exit
    // function returns None, so an exception raised inside the with block goes on to the caller.
    py::class_<Engine>(m, "Engine",
                       "One engine with its model. Use it as a context manager, or call close().")
        .def(py::init<const std::string&, const py::str&, int>(),
             py::arg("model_config") = fcfront::kDefaultModelConfig, py::kw_only(),
             py::arg("mode") = fcfront::modeName(fcfront::Mode::Exact), py::arg("threads") = 1,
             "Initialises the model library with model_config (the stand-in model takes\n"
             "'standin-v1') and sets mode and threads (see those properties). Raises\n"
             "ValueError when model_config holds a NUL character, EngineError when the\n"
             "model library refuses it.")
        .def("close", &Engine::close,
             "Releases the engine; waits for a running call. Later calls raise EngineError.")
        .def_property_readonly("closed", &Engine::closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Engine& e, py::args) { e.close(); })
        .def_property("mode", &Engine::mode, &Engine::setMode,
                      "The clustering algorithm of the following requests: 'exact' (MODE_EXACT,\n"
                      "the default), the Jacobi rotations with the same bits everywhere, or 'fast' "
                      "(MODE_FAST),\n"
                      "which takes the leading eigenvectors from a standard solver: much faster\n"
                      "on large sets and deterministic, with different, equally good clusters.\n"
                      "Setting another value raises ValueError (TypeError for a non-str) and\n"
                      "changes nothing. Waits for a running call.")
        .def_property("threads", &Engine::threads, &Engine::setThreads,
                      "Threads a request uses, the caller's included: 1 (the default) to\n"
                      "MAX_THREADS. Results do not depend on it. Another value raises ValueError\n"
                      "and changes nothing; EngineError when the threads cannot be started\n"
                      "(requests then use one). Waits for a running call.")
        .def("cancel", &Engine::cancel,
             "Stops the request running now in another thread (or from its progress\n"
             "callable) without waiting for it: that cluster() or gallery call raises\n"
             "CancelledError with nothing changed, unless the engine had already finished.\n"
             "Returns whether a request was running; a call waiting for its turn is not\n"
             "affected, and a cancel while nothing runs is forgotten.")
        .def("cluster", &Engine::cluster, py::arg("features"), py::arg("ids"),
             py::arg("existing") = py::none(), py::arg("progress") = py::none(),
             "Clusters N faces in one request and returns the clusters, ascending by id,\n"
             "the cluster -1 (faces in no cluster) first.\n\n"
             "features: float32 array (N, 256), N >= 1, finite values.\n"
             "ids: N unique int32 face ids.\n"
             "existing: clusters of earlier requests (Cluster objects, unique ids, each face\n"
             "  in one of them, none of them a new face) to merge with: new faces join\n"
             "  them, and alike clusters are fused.\n"
             "progress: None, or a callable progress(stage, fraction) called on this thread\n"
             "  with the interpreter lock while the request runs without it: stage is\n"
             "  'loading' (fraction 0.0, while the faces load), 'kernel', 'leader_grouping',\n"
             "  'spectral', 'split_merge', 'pruning' or 'existing_merge', fraction the share\n"
             "  done, never decreasing, ending at 1.0.\n"
             "  An exception it raises stops the request and cluster() raises it, with\n"
             "  nothing changed. It must not call this engine, but cancel().\n"
             "On the main thread, Ctrl-C (KeyboardInterrupt) stops the request the same way.\n"
             "Raises TypeError (dtype), ValueError (shape, NaN or infinity, repeated id,\n"
             "ids of the wrong length, a malformed existing list; when one of the rules\n"
             "of a request found it, its .rule names the rule), MemoryError (the\n"
             "request does not fit: refused before any face is loaded, with the bytes\n"
             "needed and obtainable), CancelledError (cancel()). Nothing is kept between\n"
             "calls.")
        .def("recommend", &Engine::recommend, py::arg("clusters"), py::arg("feature"),
             "The id of the cluster (among clusters, Cluster objects) that fits the face's\n"
             "feature (float32, (256,)) best, or -1 when none reaches a score of 921.")
        .def("compare", &Engine::compare, py::arg("a"), py::arg("b"),
             "Similarity score 0..1023 of two float32 features of shape (256,).")
        .def("cluster_feature", &Engine::clusterFeature, py::arg("features"),
             "The representative of the features (float32, (N, 256), N >= 1): a copy of the\n"
             "one most similar on average to the others.")
        .def("extract", &Engine::extract, py::arg("frame"), py::arg("width"), py::arg("height"),
             py::arg("rect"), py::arg("landmarks") = py::none(),
             "The float32 feature (256,) of a face in a planar YUV 4:2:0 frame.\n\n"
             "frame: bytes-like or uint8 array of at least\n"
             "  w*h + 2*((w+1)//2)*((h+1)//2) bytes; rect: (x, y, width, height);\n"
             "landmarks: None or float32 (13, 2). Raises ValueError for a short frame or a\n"
             "size <= 0, EngineError when the model finds no feature in the rectangle.");

    // Comes last, when Cluster, Engine and the exception types are already registered, so the
    // gallery's signatures can refer to them by their Python names.
    bindGallery(m);
}

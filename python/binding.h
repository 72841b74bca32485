#ifndef FC_PYTHON_BINDING_H
#define FC_PYTHON_BINDING_H

// What the module's source files share: the checks of numpy input, the
// release of the interpreter lock, and access to an Engine's front.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "front/EngineFront.h"

namespace fcpy {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

/// A float32 array of shape (N, 256), or (256,) when one is set,
/// C-contiguous (a non-contiguous float32 array is copied). @throws
/// TypeError for another type or dtype (never converted: that would change
/// the values), ValueError for another shape; name is the argument's.
FloatArray floatRows(py::handle obj, const char* name, bool one);

/// The ints of a one-dimensional int array or sequence, each in the int32
/// range. @throws TypeError, ValueError.
std::vector<int> intList(py::handle obj, const char* name);

/// A read-only float32 view of values that keeps owner alive; None when
/// values is empty.
py::object readOnlyView(py::object owner, const std::vector<float>& values);

/// The front of a fcengine.Engine object. @throws TypeError for another type.
fcfront::EngineFront& engineFront(py::handle engine);

/// Runs call without the interpreter lock; the Python objects it reads must
/// be held by the caller meanwhile.
template <typename F>
auto unlocked(F&& call) {
    py::gil_scoped_release release;
    return call();
}

/// Whether the calling thread is Python's main thread, the one that runs
/// signal handlers. Needs the interpreter lock.
bool onMainThread();

/// The engine-level progress of a call made from Python: with the
/// interpreter lock taken, runs the signal handlers (Ctrl-C) when the call
/// was made on the main thread, before every report but the last, and then
/// callable(stage_name, fraction) unless it is None. A Python exception
/// (the callable's or a handler's) leaves as py::error_already_set, which
/// stops the request. Empty when there is nothing to do. callable must stay
/// alive while the result is used; made with the interpreter lock.
fcfront::Progress engineProgress(py::handle callable);

/// Adds fcengine.Gallery and its records to the module.
void bindGallery(py::module_& m);

}  // namespace fcpy

#endif  // FC_PYTHON_BINDING_H

// The one boundary between numpy and raw pointers.  numpy's own types come
// from its C interface, never from a module attribute (np.ndarray, a
// module's `np`), which a caller can replace; and a native loop reads only
// arrays that readable_array() vouched for.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace corvel {

// Sets up numpy's C interface, which the helpers below use, once numpy has
// been imported: the first look-up runs Python code (numpy's version
// parsing), where a finaliser that called one of our functions would wait on
// the look-up under way in its own thread.  Every module's set-up calls it
// (pyutil.cpp), so no call finds it to do; a numpy that cannot be set up is
// left to the first call that needs it, which reports its error.
void prepare_numpy_boundary();

// `x` is an ndarray (or an instance of a subclass) / exactly an ndarray /
// a numpy scalar (numpy.generic or a subclass).
bool is_ndarray(py::handle x);
bool is_exact_ndarray(py::handle x);
bool is_numpy_scalar(py::handle x);

// `arr` in the form that a read or write through a typed pointer needs:
// exactly an ndarray, aligned, C-contiguous, of the dtype `dtype` (when
// given; else of its own dtype), booleans stored as 0 or 1.  `arr` itself
// when it is so already, else numpy's copy, made through its C interface
// (a cast to `dtype` only where numpy's safe casting allows it).  Anything
// other than an ndarray is a TypeError.
py::array readable_array(py::handle arr, const py::dtype* dtype = nullptr);
py::array readable_array(py::handle arr, const py::dtype& dtype);

// A caller's value handed to `np`: np.asarray(value, dtype=asked) through
// numpy_asarray (np.asarray(value) without `asked`), then readable_array()
// of the result as `dtype`.  `np` is a module attribute as the caller left
// it; whatever its asarray returns is checked, never trusted.
py::array checked_asarray(py::handle np, py::handle value, py::handle asked, const py::dtype& dtype);

}  // namespace corvel

// The one boundary between numpy and raw pointers.  numpy's own types come
// from its C interface (common/ndarray.hpp), never from a module attribute
// (np.ndarray, a module's `np`), which a caller can replace; and a native
// loop reads only arrays that readable_array() vouched for.
#pragma once

#include "common/ndarray.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace corvel {

// Sets up numpy's C interface, which the helpers below use, when numpy has
// been imported; nothing when it has not.  Every module's set-up calls it
// (module.cpp), so that the calls of a program that imported numpy first
// find it done.
void prepare_numpy_boundary();

// `x` is an ndarray (or an instance of a subclass) / exactly an ndarray /
// a numpy scalar (numpy.generic or a subclass).
bool is_ndarray(py::handle x);
bool is_exact_ndarray(py::handle x);
bool is_numpy_scalar(py::handle x);

// `arr` in the form that a read or write through a typed pointer needs:
// exactly an ndarray, aligned, C-contiguous, of numpy's builtin type
// `type_num` (when given; -1: its own dtype), booleans stored as 0 or 1.
// `arr` itself when it is so already, else numpy's copy, made through its C
// interface (a cast to `type_num` only where numpy's safe casting allows
// it).  Anything other than an ndarray is a TypeError.
Array readable_array(py::handle arr, int type_num = -1);

// A caller's value handed to `np`: np.asarray(value, dtype=asked) through
// numpy_asarray (np.asarray(value) without `asked`), then readable_array()
// of the result as `type_num`.  `np` is a module attribute as the caller
// left it; whatever its asarray returns is checked, never trusted.
Array checked_asarray(py::handle np, py::handle value, py::handle asked, int type_num);

}  // namespace corvel

// The walk before numpy: what numpy's array conversion is handed in place
// of a caller's value.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace corvel {

// What to hand numpy's array conversion in place of a caller's value: every
// sequence that numpy would expand, at any depth, becomes a tuple of the
// items numpy would read (a list's storage, list(v) for any other sequence,
// as numpy takes it).  numpy keeps reading a list's item storage while it
// converts the items, so an item whose conversion (__float__, __index__,
// ...) empties the list makes numpy read freed memory and crash; a tuple
// cannot change.  numpy's arrays and scalars, texts, and array-likes that
// numpy converts through __array__, __array_interface__, __array_struct__ or
// the buffer protocol stay as they are, and so does a list or tuple whose
// lists and tuples hold plain numbers only (float, int, bool, complex, None:
// their conversion runs no code of the caller's).  A sequence that holds
// itself, at any depth, cannot be numbers: it is handed over as a nesting
// deeper than numpy expands, which numpy refuses at once with its
// ValueError (read as it is, a list that holds itself twice would take
// numpy 2**64 steps).  The caller's code that runs here (__len__, __iter__,
// attribute lookups) is what numpy itself would run, and its errors are
// numpy's; an interrupt, RecursionError or MemoryError ends the walk.
py::object frozen_for_numpy(py::handle value);

// np.asarray(value) of a caller's value, or np.asarray(value, dtype=dtype)
// when `dtype` is given, through frozen_for_numpy.
py::object numpy_asarray(py::handle np, py::handle value, py::handle dtype = py::handle());

}  // namespace corvel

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
// their conversion runs no code of the caller's).  A sequence met again
// (a shared row, [x, x] nested 40 deep: 41 lists, 2**40 paths) is read once
// and handed over as the same tuple each time, so the walk costs a fraction
// of numpy's own conversion; it pauses for signals per item where it
// freezes.  A sequence that holds itself, within the depth numpy expands,
// cannot be numbers: the walk refuses it as numpy refuses a value that does
// not convert, with a ValueError "setting an array element with a sequence.
// The sequence holds itself, ..." (read as it is, a list that holds itself
// twice would take numpy 2**64 steps).  The caller's code that runs here
// (__len__, __iter__, attribute lookups) is what numpy itself would run, and
// its errors are numpy's; an interrupt, RecursionError or MemoryError ends
// the walk.
py::object frozen_for_numpy(py::handle value);

// np.asarray(value) of a caller's value, or np.asarray(value, dtype=dtype)
// when `dtype` is given, through frozen_for_numpy.
py::object numpy_asarray(py::handle np, py::handle value, py::handle dtype = py::handle());

}  // namespace corvel

// The walk before numpy: what numpy's array conversion is handed in place
// of a caller's value.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace corvel {

// What to hand numpy's array conversion in place of a caller's value, so
// that no code of the caller's can change what numpy is reading.  numpy
// reads a list's item storage while it converts the items, so an item whose
// conversion (__float__, __index__, ...) empties the list makes numpy read
// freed memory and crash; and it takes any other sequence as list(v), whose
// items are the caller's live lists again.
//
// - Every sequence that numpy would expand, at any depth, becomes a tuple of
//   the items numpy would read (a list's storage, list(v) for any other
//   sequence), so that values and errors stay numpy's own.
// - Handed over as they are: numpy's arrays and scalars, texts, array-likes
//   that numpy converts through __array__, __array_interface__,
//   __array_struct__ or the buffer protocol, and a list or tuple whose lists
//   and tuples hold only items whose conversion runs no code of the caller's
//   (float, int, bool, complex, None, and numpy's bool, integer and real
//   floating scalars; each of exactly that type).  That check runs no code
//   and does not pause for signals, which would let a handler change a list
//   already passed; numpy answers Ctrl-C itself afterwards.
// - A sequence met again (a shared row; [x, x] nested 40 deep: 41 lists,
//   2**40 paths) is read once and handed over as the same tuple each time.
//   The walk pauses for signals per item that it copies.
// - A sequence that holds itself, within the depth numpy expands, cannot be
//   numbers: the walk refuses it as numpy refuses a value that does not
//   convert, with a ValueError "setting an array element with a sequence.
//   The sequence holds itself, ..." (read as it is, a list that holds
//   itself twice would take numpy 2**64 steps).
// - The caller's code that runs here (attribute lookups, __len__, __iter__)
//   is what numpy itself runs, and a recoverable error of it (pyutil.hpp)
//   is left to numpy: a test that fails (an attribute lookup, __len__)
//   leaves the value as it is, for numpy to test again; a sequence whose
//   items cannot be read is handed over as a stand-in whose every read
//   raises that error again.  numpy's refusal then stands where numpy does
//   not read it (a later item of a row whose shape it knows: ragged), the
//   read's error where it does, and no second read that succeeds can hand
//   numpy the caller's live lists.  An interrupt, RecursionError or
//   MemoryError ends the walk.
// - Hazard: a test that fails here and succeeds in numpy (a __len__ that
//   raises once) leaves numpy a sequence that it reads itself.
py::object frozen_for_numpy(py::handle value);

// np.asarray(value) of a caller's value, or np.asarray(value, dtype=dtype)
// when `dtype` is given, through frozen_for_numpy.
py::object numpy_asarray(py::handle np, py::handle value, py::handle dtype = py::handle());

}  // namespace corvel

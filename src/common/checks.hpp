// Argument and result checks shared by every module, with the interpreter's
// message formats.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace corvel {

// Declared dict/tuple/set/str parameters accept exactly that type (no
// subclass), and None only when `none_ok`.  Otherwise TypeError
// "Argument '<name>' has incorrect type (expected <type>, got <type>)",
// followed for a subclass by a note that subclasses are refused.
void require_exact(py::handle value, PyTypeObject* type, const char* param, bool none_ok = false);

inline void require_dict(py::handle v, const char* p, bool none_ok = false) {
    require_exact(v, &PyDict_Type, p, none_ok);
}
inline void require_tuple(py::handle v, const char* p, bool none_ok = false) {
    require_exact(v, &PyTuple_Type, p, none_ok);
}
inline void require_set(py::handle v, const char* p, bool none_ok = false) {
    require_exact(v, &PySet_Type, p, none_ok);
}
inline void require_str(py::handle v, const char* p, bool none_ok = false) {
    require_exact(v, &PyUnicode_Type, p, none_ok);
}

// Declared int parameter: any number goes through the interpreter's int()
// (a float truncates, True gives 1); anything else, None included, raises the
// "Argument ... has incorrect type (expected int, got ...)" TypeError.  The
// result is a Python int of any size.
py::int_ to_int(py::handle value, const char* param);

// A Python int read into [lo, hi]: smaller values give lo, larger ones hi,
// whatever their size (so a rule such as "below 1 gives 1" holds for 2**100
// and -2**100 alike).
long long clamp_int(py::handle integer, long long lo, long long hi);

// Declared float parameter: the interpreter's number-to-double conversion
// (TypeError "must be real number, not ..." for other values).
double float_param(py::handle value);
// The same kept as a Python float.
py::float_ to_real(py::handle value);

// Declared result (or hand-over) types: exact type or None, else TypeError
// "Expected <type>, got <type>".
void require_result(py::handle value, PyTypeObject* type);

}  // namespace corvel

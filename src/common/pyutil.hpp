// Small helpers around the interpreter: imports, raising, error translation.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

namespace py = pybind11;

namespace corvel {

// Owns a new reference returned by the C API; a null pointer (the call
// failed with its error set) throws error_already_set.
template <class T = py::object>
T steal_or_throw(PyObject* raw) {
    if (raw == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(raw);
}

// Import `name` (dotted names return the submodule itself).  Any error of
// the Exception family gives None; KeyboardInterrupt, SystemExit and other
// BaseException errors propagate.
py::object try_import(const char* name);

// `from <module> import <name>` as the interpreter runs it: `level` 0 is an
// absolute import, 1 a sibling of the package of the module whose namespace
// is `globals`.  A module without the name raises the interpreter's
// ImportError "cannot import name '...' from '...' (...)".
py::object import_from(const char* module, const char* name, py::handle globals = py::handle(), int level = 0);

// True when the pending exception in `e` is an instance of Exception (not a
// bare BaseException such as KeyboardInterrupt).
bool is_exception(const py::error_already_set& e);

// True when a value whose conversion raised an error of class `type` may be
// converted another way: an error of the Exception family other than
// RecursionError and MemoryError.  Those two and an interrupt end the call
// where they are met: another way of converting would run the caller's code
// again, so a conversion that calls back into our modules would repeat its
// whole chain at every level.
bool may_convert_again(PyObject* type);
inline bool may_convert_again(const py::error_already_set& e) { return may_convert_again(e.type().ptr()); }

// The interpreter's truth value, `item in container` and rich comparison
// (op is Py_EQ, Py_GT, ...), with their errors propagated.
bool truthy(py::handle value);
bool contains(py::handle container, py::handle item);
bool compare(py::handle a, py::handle b, int op);
// value == text, the value's side asked first.
bool equals(py::handle value, const char* text);
// equals(value, text) for some text of `texts`, asked in order.
bool equals_any(py::handle value, std::span<const char* const> texts);
bool equals_any(py::handle value, std::initializer_list<const char*> texts);

// getattr(obj, name), or a null handle when the lookup raises AttributeError
// (any other error propagates): the builtin hasattr()'s test.
py::object attr_or_null(py::handle obj, const char* name);
// The builtin hasattr().
inline bool has_attr(py::handle obj, const char* name) { return bool(attr_or_null(obj, name)); }

// `a, b = value` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// The builtin float, as numpy's dtype argument.
inline py::handle float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

// Plain raise exc_type(message) for a Python exception class (such as a
// module's own SafetyError).  Never returns.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// The same with a message that is already a Python object (any text,
// surrogates included).
[[noreturn]] void raise(py::handle exc_type, py::handle message);

// Inside a catch block: turns the C++ exception being handled (pybind11's
// error_already_set and builtin exceptions, std::bad_alloc, any other
// std::exception as `other`) into the pending Python error.
void set_error_from_current_exception(PyObject* other = PyExc_SystemError);

// repr() of a Python object as std::string (for messages).
std::string repr(py::handle obj);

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

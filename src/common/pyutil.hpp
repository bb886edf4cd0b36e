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

// Import `name` (dotted names return the submodule itself), for an optional
// library: a recoverable error (see below) gives None; any other passes on.
py::object try_import(const char* name);

// `from <module> import <name>` as the interpreter runs it: `level` 0 is an
// absolute import, 1 a sibling of the package of the module whose namespace
// is `globals`.  A module without the name raises the interpreter's
// ImportError "cannot import name '...' from '...' (...)".
py::object import_from(const char* module, const char* name, py::handle globals = py::handle(), int level = 0);

// The one rule for an error raised by a caller's code (a conversion, a
// length, an attribute lookup, an import) wherever a call would otherwise
// handle it: swallow it, try the value another way, or turn it into a
// refusal.  Only a recoverable error may be handled so: one of the
// Exception family other than RecursionError and MemoryError.  Those two and
// interrupts (KeyboardInterrupt, SystemExit) pass on as they are and end the
// call.  A conversion that calls back into our modules fails with
// RecursionError at every level of its chain: handled at each level, the
// chain would run again per level (2**depth conversions), or end as a
// refusal that hides why.
bool recoverable(PyObject* type);
inline bool recoverable(const py::error_already_set& e) { return recoverable(e.type().ptr()); }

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
// getattr(obj, name), or `fallback` when the lookup fails with a recoverable
// error (see recoverable()); any other error passes on.
py::object attr_or(py::handle obj, const char* name, py::handle fallback);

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

}  // namespace corvel

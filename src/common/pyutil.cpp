/*
 * Wraps C API calls so that a failure either throws error_already_set with the interpreter's error
 * pending or, only where recoverable() allows, is swallowed for a fallback. try_import and attr_or
 * swallow recoverable errors only, while attr_or_null swallows AttributeError alone. import_from,
 * unpack_pair and the compare helpers rebuild the interpreter's own errors and truth results.
 * set_error_from_current_exception runs the other way, turning a C++ exception back into a pending
 * Python error.
 */
#include "common/pyutil.hpp"

#include "common/threads.hpp"

#include <algorithm>
#include <new>

namespace corvel {

py::object try_import(const char* name) {
    PyObject* mod = PyImport_ImportModule(name);
    if (mod != nullptr) return py::reinterpret_steal<py::object>(mod);
    // A recoverable failure, ImportError included, gives None; RecursionError, MemoryError,
    // KeyboardInterrupt and SystemExit propagate.
    if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object import_from(const char* module, const char* name, py::handle globals, int level) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    PyObject* mod = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (mod == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(mod);
    // The name is read as an attribute of the module the import returned; a lookup error other
    // than AttributeError propagates from attr_or_null.
    if (py::object value = attr_or_null(owner, name)) return value;
    // The module's own __name__ and __file__ fill the message, falling back to the requested name
    // and None; with no file the text says unknown location.
    py::object mod_name = attr_or(owner, "__name__", py::str(module));
    py::object file = attr_or(owner, "__file__", py::none());
    py::str message = file.is_none()
                          ? py::str("cannot import name '{}' from '{}' (unknown location)").format(name, mod_name)
                          : py::str("cannot import name '{}' from '{}' ({})").format(name, mod_name, file);
    // PyErr_SetImportError also sets the error's name and path attributes from mod_name and file.
    PyErr_SetImportError(message.ptr(), mod_name.ptr(), file.ptr());
    throw py::error_already_set();
}

bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equals(py::handle value, const char* text) { return compare(value, py::str(text), Py_EQ); }

bool equals_any(py::handle value, std::span<const char* const> texts) {
    return std::any_of(texts.begin(), texts.end(), [&](const char* text) { return equals(value, text); });
}

bool equals_any(py::handle value, std::initializer_list<const char*> texts) {
    return equals_any(value, std::span<const char* const>(texts.begin(), texts.size()));
}

py::object attr_or_null(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v != nullptr) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v != nullptr) return py::reinterpret_steal<py::object>(v);
    if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* v = value.ptr();
    // Exact lists and tuples of two items are read directly, running no caller code; a subclass or
    // another length goes through iteration, so a three-item list ends in "too many values".
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && Py_SIZE(v) == 2) {
        return {py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, 0)),
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, 1))};
    }
    PyObject* it = PyObject_GetIter(v);
    if (it == nullptr) {
        // Only a type with no iteration at all gets the "non-iterable" message; a TypeError raised
        // by the caller's own __iter__ passes on unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it);
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // For example, an iterator that yields one item gives "got 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    // A third read confirms the end, so an endless iterator is stopped after three items.
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    // A null from PyIter_Next may also mean the iterator raised, and that error takes precedence
    // over success.
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

// KeyboardInterrupt, SystemExit and GeneratorExit derive only from BaseException, so they never
// count as recoverable.
bool recoverable(PyObject* type) {
    return PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(type, PyExc_RecursionError) &&
           !PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
}

void raise(py::handle exc_type, const std::string& message) { raise(exc_type, py::str(message)); }

void raise(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

void set_error_from_current_exception(PyObject* other) {
    try {
        // Rethrowing lets the catch clauses sort the exception in flight, so this must run inside
        // a catch block.
        throw;
    } catch (py::error_already_set& e) {
        // restore hands the saved Python error back to the interpreter as pending.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(other, e.what());
    }
    // Any exception left uncaught above becomes `other` with a fixed message.
    CORVEL_PASS_FORCED_UNWIND catch (...) { PyErr_SetString(other, "unknown C++ exception"); }
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

}  // namespace corvel

#include "common/pyutil.hpp"

#include "common/module.hpp"
#include "common/threads.hpp"

#include <new>

namespace corvel {

py::object try_import(const char* name) {
    PyObject* mod = PyImport_ImportModule(name);
    if (mod != nullptr) return py::reinterpret_steal<py::object>(mod);
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

py::object import_from(const char* module, const char* name, py::handle globals, int level) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    PyObject* mod = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (mod == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(mod);
    PyObject* value = PyObject_GetAttrString(mod, name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object mod_name = py::getattr(owner, "__name__", py::str(module));
    py::object file = py::getattr(owner, "__file__", py::none());
    py::str message = file.is_none()
                          ? py::str("cannot import name '{}' from '{}' (unknown location)").format(name, mod_name)
                          : py::str("cannot import name '{}' from '{}' ({})").format(name, mod_name, file);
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

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void raise(py::handle exc_type, const std::string& message) { raise(exc_type, py::str(message)); }

void raise(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

void set_error_from_current_exception(PyObject* other) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(other, e.what());
    } CORVEL_PASS_FORCED_UNWIND catch (...) {
        PyErr_SetString(other, "unknown C++ exception");
    }
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

namespace {

// numpy refuses arrays this deep long before; the bound only keeps a list
// that holds itself from sending the walk round forever.
constexpr int kFreezeDepth = 64;

// Items whose conversion runs no code of the caller's.
bool inert(PyObject* v) {
    return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) ||
           v == Py_None;
}

// True when numpy's conversion of `v` could run code of the caller's while
// it reads a list: some item, at any depth under plain lists and tuples, is
// neither inert nor such a container.
bool needs_freeze(PyObject* v, int depth) {
    if (!PyList_CheckExact(v) && !PyTuple_CheckExact(v)) return PyList_Check(v) || PyTuple_Check(v);
    if (depth >= kFreezeDepth) return true;
    const bool is_list = PyList_CheckExact(v);
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = is_list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
        if (inert(item)) continue;
        if (!PyList_Check(item) && !PyTuple_Check(item)) return true;
        if (needs_freeze(item, depth + 1)) return true;
    }
    return false;
}

// A new reference: a tuple copy of a list, a tuple copy of a tuple that
// holds a list somewhere, else `v` itself.
PyObject* freeze(PyObject* v, int depth) {
    const bool is_list = PyList_Check(v);
    if ((!is_list && !PyTuple_Check(v)) || depth >= kFreezeDepth) {
        Py_INCREF(v);
        return v;
    }
    // A list is first taken whole, in one step that runs no code: the
    // allocations below can start the garbage collector, whose finalisers
    // could change the list.  `items` owns what is read from here on.
    PyObject* items = v;
    if (is_list) {
        items = PyList_AsTuple(v);
        if (items == nullptr) return nullptr;
    } else {
        Py_INCREF(items);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    PyObject* out = PyTuple_New(n);
    if (out == nullptr) {
        Py_DECREF(items);
        return nullptr;
    }
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* original = PyTuple_GET_ITEM(items, i);
        PyObject* item = freeze(original, depth + 1);
        if (item == nullptr) {
            Py_DECREF(out);
            Py_DECREF(items);
            return nullptr;
        }
        changed = changed || item != original;
        PyTuple_SET_ITEM(out, i, item);
    }
    // No item changed: the tuple taken (or `v` itself) serves as it is.
    if (!changed) {
        Py_DECREF(out);
        return items;
    }
    Py_DECREF(items);
    return out;
}

}  // namespace

py::object frozen_for_numpy(py::handle value) {
    // Plain numbers in plain lists and tuples (the usual case) convert without
    // running any code that could change the lists: no copy.
    if (!needs_freeze(value.ptr(), 0)) return py::reinterpret_borrow<py::object>(value);
    return steal_or_throw(freeze(value.ptr(), 0));
}

py::object numpy_asarray(py::handle np, py::handle value, py::handle dtype) {
    py::object asarray = np.attr("asarray");
    py::object frozen = frozen_for_numpy(value);
    return dtype ? asarray(frozen, py::arg("dtype") = dtype) : asarray(frozen);
}

}  // namespace corvel

namespace corvel::detail {

int exec_module(PyObject* module, void (*body)(py::module_&)) {
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } CORVEL_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception(PyExc_ImportError);
    }
    return -1;
}

}  // namespace corvel::detail

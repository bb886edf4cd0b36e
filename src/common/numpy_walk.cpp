#include "common/numpy_walk.hpp"

#include "common/arrays.hpp"
#include "common/pyutil.hpp"

#include <algorithm>

namespace corvel {

namespace {

// numpy expands sequences to this depth at most (numpy 2; numpy 1 stops at
// 32); deeper, it takes the value as it is.
constexpr int kFreezeDepth = 64;

// The sequences that the walk is inside, outermost first: a sequence met
// again below itself holds itself.  Read along every path down to the
// depth bound, a list that holds itself twice ([l, l]) would make the walk,
// and numpy's own, take 2**64 steps.
struct Path {
    PyObject* at[kFreezeDepth];
    int depth = 0;

    bool holds(PyObject* v) const { return std::find(at, at + depth, v) != at + depth; }
};

// True when the pending error ends the walk instead of being left for numpy
// to meet again (see recoverable).
bool error_ends_walk() { return !recoverable(PyErr_Occurred()); }

// Items whose conversion runs no code of the caller's.
bool inert(PyObject* v) {
    return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) || v == Py_None;
}

// True unless `v` is a plain list or tuple whose items, at any depth under
// plain lists and tuples, are all inert: then numpy's conversion runs no
// code that could change the lists it reads.  A list that holds itself goes
// to freeze(), which refuses it.
bool needs_freeze(PyObject* v, Path& path) {
    if (!PyList_CheckExact(v) && !PyTuple_CheckExact(v)) return true;
    if (path.depth >= kFreezeDepth || path.holds(v)) return true;
    const bool is_list = PyList_CheckExact(v);
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    path.at[path.depth++] = v;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = is_list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
        if (inert(item)) continue;
        if (needs_freeze(item, path)) return true;
    }
    --path.depth;
    return false;
}

// How numpy's array coercion takes a value.
enum class Form {
    storage,   // a plain list or tuple: its items are read in place
    sequence,  // another sequence: numpy converts list(v)
    leaf,      // an array, a scalar, an array-like (__array__, __array_interface__,
               // __array_struct__, the buffer protocol) or no sequence: not expanded
    error,     // an error numpy would raise as well is set
};

Form numpy_form(PyObject* v) {
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return Form::storage;
    // The order of numpy's own tests; the last ones may run code of the
    // caller's (attribute lookups, __len__), as numpy's do.
    if (PyFloat_Check(v) || PyLong_Check(v) || PyComplex_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) {
        return Form::leaf;
    }
    const py::handle h(v);
    if (is_ndarray(h) || is_numpy_scalar(h) || PyObject_CheckBuffer(v) || !PySequence_Check(v)) return Form::leaf;
    for (const char* name : {"__array_struct__", "__array_interface__", "__array__"}) {
        PyObject* attr = PyObject_GetAttrString(v, name);
        if (attr != nullptr) {
            Py_DECREF(attr);
            return Form::leaf;
        }
        // Another error is numpy's too: it raises it from its own lookup.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            if (error_ends_walk()) return Form::error;
            PyErr_Clear();
            return Form::leaf;
        }
        PyErr_Clear();
    }
    if (PySequence_Size(v) < 0) {
        if (error_ends_walk()) return Form::error;
        // numpy takes a sequence without a length as a scalar.
        PyErr_Clear();
        return Form::leaf;
    }
    return Form::sequence;
}

// The items numpy's conversion reads from `v`, as a new tuple: a list's
// storage taken whole (in one step that runs no code: allocations can start
// the garbage collector, whose finalisers could change the list), a tuple
// itself, or list(v) as numpy takes another sequence.  `v` itself (a new
// reference) when numpy does not expand it; null with an error set.
PyObject* items_as_numpy_reads(PyObject* v) {
    switch (numpy_form(v)) {
        case Form::storage:
            if (PyList_CheckExact(v)) return PyList_AsTuple(v);
            Py_INCREF(v);
            return v;
        case Form::sequence: {
            PyObject* list = PySequence_Fast(v, "Could not convert object to sequence");
            if (list == nullptr) {
                // numpy takes a mapping that raises KeyError as a scalar.
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
                PyErr_Clear();
                break;
            }
            PyObject* items = PySequence_Tuple(list);
            Py_DECREF(list);
            return items;
        }
        case Form::leaf:
            break;
        case Form::error:
            return nullptr;
    }
    Py_INCREF(v);
    return v;
}

// The walk of freeze(): its path, and what numpy is handed in place of a
// sequence that holds itself.
struct Freezer {
    Path path;
    py::object too_deep;

    // A new reference, or null with an error set: one-item tuples nested
    // deeper than numpy expands (one nesting per walk, shared).  Such input
    // cannot be numbers; numpy refuses this at once with its own ValueError,
    // the one it gives a list that holds itself once ("... would exceed the
    // maximum number of dimension ...", or an inhomogeneous shape), so it
    // takes the route of any value that does not convert.
    PyObject* too_deep_nesting() {
        if (!too_deep) {
            PyObject* nest = PyFloat_FromDouble(0.0);
            for (int i = 0; nest != nullptr && i <= kFreezeDepth; ++i) {
                PyObject* outer = PyTuple_Pack(1, nest);
                Py_DECREF(nest);
                nest = outer;
            }
            if (nest == nullptr) return nullptr;
            too_deep = py::reinterpret_steal<py::object>(nest);
        }
        return py::object(too_deep).release().ptr();
    }
};

// A new reference: every sequence that numpy would expand, at any depth,
// replaced by a tuple of its items as numpy reads them; `v` itself when
// nothing changes.
PyObject* freeze(PyObject* v, Freezer& walk) {
    Path& path = walk.path;
    if (path.depth >= kFreezeDepth || inert(v)) {
        Py_INCREF(v);
        return v;
    }
    if (path.holds(v)) return walk.too_deep_nesting();
    PyObject* items = items_as_numpy_reads(v);
    if (items == nullptr || !PyTuple_CheckExact(items)) return items;
    // `items` owns what is read from here on.
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    PyObject* out = PyTuple_New(n);
    if (out == nullptr) {
        Py_DECREF(items);
        return nullptr;
    }
    bool changed = false;
    path.at[path.depth++] = v;
    // A loop over the caller's objects.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* original = PyTuple_GET_ITEM(items, i);
        PyObject* item = freeze(original, walk);
        if (item == nullptr) {
            Py_DECREF(out);
            Py_DECREF(items);
            return nullptr;
        }
        changed = changed || item != original;
        PyTuple_SET_ITEM(out, i, item);
    }
    --path.depth;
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
    Path path;
    if (!needs_freeze(value.ptr(), path)) return py::reinterpret_borrow<py::object>(value);
    // numpy's own types are known before the walk holds any reference.
    if (is_ndarray(value) || is_numpy_scalar(value)) return py::reinterpret_borrow<py::object>(value);
    Freezer walk;
    return steal_or_throw(freeze(value.ptr(), walk));
}

py::object numpy_asarray(py::handle np, py::handle value, py::handle dtype) {
    py::object asarray = np.attr("asarray");
    py::object frozen = frozen_for_numpy(value);
    return dtype ? asarray(frozen, py::arg("dtype") = dtype) : asarray(frozen);
}


}  // namespace corvel

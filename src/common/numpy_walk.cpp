#include "common/numpy_walk.hpp"

#include "common/arrays.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvel {

namespace {

// numpy expands sequences to this depth at most (numpy 2; numpy 1 stops at
// 32); deeper, it takes the value as it is.
constexpr int kFreezeDepth = 64;

// The sequences that the walk is inside, outermost first: a sequence met
// again below itself holds itself.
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

// The check for plain numbers: its path, and the plain lists and tuples met
// so far that may be met again, with their height (how many levels of lists
// and tuples they hold).
struct PlainCheck {
    Path path;
    std::unordered_map<PyObject*, int> heights;
};

// The height of `v` when it is a plain list or tuple whose items, at any
// depth under plain lists and tuples, are all inert, and numpy expands it
// whole from where it is met; else -1.  Nothing here runs code, so a list
// or tuple found plain stays plain for the whole check: each is read once,
// however many paths lead to it ([x, x] nested 40 deep is 41 lists but
// 2**40 paths), and the check reads the value's memory once, in a tenth of
// numpy's own time for it (0.04 s for 10**7 floats).  Nor does it pause for
// signals: a signal handler or another thread could then change a list
// already found plain, behind the check's back.
// One referenced once cannot be met again and is not kept.  A sequence that
// holds itself is left to freeze(), which refuses it.
int plain_height(PyObject* v, PlainCheck& check) {
    const bool is_list = PyList_CheckExact(v);
    if (!is_list && !PyTuple_CheckExact(v)) return -1;
    Path& path = check.path;
    const bool shared = Py_REFCNT(v) > 1;
    if (shared) {
        const auto seen = check.heights.find(v);
        if (seen != check.heights.end()) return path.depth + seen->second < kFreezeDepth ? seen->second : -1;
    }
    if (path.depth >= kFreezeDepth || path.holds(v)) return -1;
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    path.at[path.depth++] = v;
    int height = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = is_list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
        if (inert(item)) continue;
        const int below = plain_height(item, check);
        if (below < 0) return -1;
        height = std::max(height, below + 1);
    }
    --path.depth;
    if (shared) check.heights.emplace(v, height);
    return height;
}

// How numpy's array coercion takes a value.
enum class Form {
    storage,   // a plain list or tuple: its items are read in place
    sequence,  // another sequence: numpy converts list(v)
    leaf,      // an array, a scalar, an array-like (__array__, __array_interface__,
               // __array_struct__, the buffer protocol) or no sequence: not expanded
    error,     // an error numpy would raise as well is set
};

// What numpy takes as it is by its type alone, before any test that could
// run code of the caller's: numbers (numpy's float64 among them), texts,
// None, numpy's arrays and scalars, buffers, and what is no sequence.  The
// tests of a type's flags first: the others read its bases.
bool leaf_by_type(PyObject* v) {
    if (PyLong_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || v == Py_None || PyFloat_Check(v) ||
        PyComplex_Check(v)) {
        return true;
    }
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return false;
    const py::handle h(v);
    return is_ndarray(h) || is_numpy_scalar(h) || PyObject_CheckBuffer(v) || !PySequence_Check(v);
}

// How numpy takes `v`, which is no leaf_by_type (tested by the caller, once
// per item).
Form numpy_form(PyObject* v) {
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return Form::storage;
    // The order of numpy's own tests, whose first ones leaf_by_type made;
    // these may run code of the caller's (attribute lookups, __len__), as
    // numpy's do.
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

// A sequence met at a depth, for the freezes already made.
struct Visit {
    PyObject* v;
    int depth;

    bool operator==(const Visit& other) const { return v == other.v && depth == other.depth; }
};

struct VisitHash {
    std::size_t operator()(const Visit& k) const {
        return std::hash<const void*>()(k.v) ^ (static_cast<std::size_t>(k.depth) << 20);
    }
};

// The walk of freeze(): its path, a pause for signals per item, and the
// freezes made, each under the sequence it was made of (held, so that its
// address names it for the whole walk) and the depth it was met at (deeper,
// less of it is expanded).
struct Freezer {
    struct Made {
        py::object original;
        py::object frozen;
    };

    Path path;
    Pacer pace;
    std::unordered_map<Visit, Made, VisitHash> made;
};

// numpy's refusal of a value that does not convert, for a sequence that
// holds itself: read as it is, its nesting has no end, and [l, l] would take
// the walk, and numpy, 2**64 steps to its depth limit.
[[noreturn]] void refuse_self_holding() {
    PyErr_SetString(PyExc_ValueError,
                    "setting an array element with a sequence. The sequence holds itself, so it has no shape as an "
                    "array.");
    throw py::error_already_set();
}

// Every sequence that numpy would expand, at any depth, replaced by a tuple
// of its items as numpy reads them; `v` itself when nothing changes.  A
// sequence met again, not below itself, at a depth it was frozen at before,
// is handed over as the same tuple: numpy reads the same items again, and
// the walk reads each sequence once (at most once per depth), however many
// paths lead to it.  Only one that `may_repeat` is kept for that: one
// referenced once, from the items being walked, cannot be met again.  `v`
// is no leaf_by_type: those stay as they are, and the caller tests for
// them.
py::object freeze(py::handle v, Freezer& walk, bool may_repeat) {
    Path& path = walk.path;
    if (path.depth >= kFreezeDepth) return py::reinterpret_borrow<py::object>(v);
    if (path.holds(v.ptr())) refuse_self_holding();
    const Visit visit{v.ptr(), path.depth};
    if (may_repeat && !walk.made.empty()) {
        if (const auto seen = walk.made.find(visit); seen != walk.made.end()) return seen->second.frozen;
    }
    auto items = steal_or_throw<py::object>(items_as_numpy_reads(v.ptr()));
    if (!PyTuple_CheckExact(items.ptr())) return items;
    // The reference the walk holds to each item: the copy's, when `items` is
    // one.
    const Py_ssize_t held = items.ptr() == v.ptr() ? 0 : 1;
    // `items` owns what is read from here on.
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    // The items of the tuple to hand over, from the first item that changes
    // on; made a tuple at the end, so that no tuple with empty slots exists
    // while code runs (other code could find it through the garbage
    // collector).
    std::vector<py::object> out;
    bool changed = false;
    path.at[path.depth++] = v.ptr();
    // A loop over the caller's objects.
    for (Py_ssize_t i = 0; i < n; ++i) {
        walk.pace();
        PyObject* original = PyTuple_GET_ITEM(items.ptr(), i);
        if (leaf_by_type(original)) {
            if (changed) out.push_back(py::reinterpret_borrow<py::object>(original));
            continue;
        }
        py::object item = freeze(original, walk, Py_REFCNT(original) > held + 1);
        if (!changed && item.ptr() != original) {
            changed = true;
            out.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t j = 0; j < i; ++j) {
                out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), j)));
            }
        }
        if (changed) out.push_back(std::move(item));
    }
    --path.depth;
    // No item changed: the tuple taken (or `v` itself) serves as it is.
    py::object frozen = items;
    if (changed) {
        frozen = steal_or_throw<py::object>(PyTuple_New(n));
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyTuple_SET_ITEM(frozen.ptr(), j, out[static_cast<std::size_t>(j)].release().ptr());
        }
    }
    if (may_repeat) walk.made.emplace(visit, Freezer::Made{py::reinterpret_borrow<py::object>(v), frozen});
    return frozen;
}

}  // namespace

py::object frozen_for_numpy(py::handle value) {
    // Plain numbers in plain lists and tuples (the usual case) convert without
    // running any code that could change the lists: no copy.
    PlainCheck check;
    if (plain_height(value.ptr(), check) >= 0) return py::reinterpret_borrow<py::object>(value);
    // numpy's own types, and the rest of what it takes as it is, are known
    // before the walk holds any reference.
    if (leaf_by_type(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    Freezer walk;
    return freeze(value, walk, false);
}

py::object numpy_asarray(py::handle np, py::handle value, py::handle dtype) {
    py::object asarray = np.attr("asarray");
    py::object frozen = frozen_for_numpy(value);
    return dtype ? asarray(frozen, py::arg("dtype") = dtype) : asarray(frozen);
}

}  // namespace corvel

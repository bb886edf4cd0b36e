#include "common/numpy_walk.hpp"

#include "common/ndarray.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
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

// numpy's type numbers of its bool (0), integer (1 to 10) and real floating
// types (float32 11, float64 12, longdouble 13, float16 23), float64 first;
// the same in numpy 1 and 2.  numpy reads the value of a scalar of one of
// these types in place, running no code.  Its complex scalars are not among
// them: their conversion to a real type warns, and a warning runs the
// caller's hooks.
constexpr int kNumpyNumbers[] = {12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 23};

// numpy's scalar types of kNumpyNumbers, set up on a walk's first use under
// the GIL with a plain flag, as numpy's table is (ndarray.hpp).  They are
// static types: no reference is kept.
PyTypeObject* numpy_numbers[std::size(kNumpyNumbers)] = {};
bool numpy_numbers_ready = false;

void set_up_numpy_numbers() {
    const NumpyApi& api = numpy_api();
    for (std::size_t i = 0; i < std::size(kNumpyNumbers); ++i) {
        PyObject* type = api.TypeObjectFromType(kNumpyNumbers[i]);
        if (type == nullptr) throw py::error_already_set();
        Py_DECREF(type);
        numpy_numbers[i] = reinterpret_cast<PyTypeObject*>(type);
    }
    numpy_numbers_ready = true;
}

// Items whose conversion runs no code of the caller's: Python's numbers and
// numpy's of kNumpyNumbers, exactly (a subclass may convert through code of
// its own), and None.
bool inert(PyObject* v) {
    if (PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) || v == Py_None) {
        return true;
    }
    return std::find(std::begin(numpy_numbers), std::end(numpy_numbers), Py_TYPE(v)) != std::end(numpy_numbers);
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
// 2**40 paths).  Nor does it pause for signals: a signal handler or another
// thread could then change a list already found plain, behind the check's
// back.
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
    error,     // a read of the caller's failed: its error is set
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
    const NumpyApi& api = numpy_api();
    return PyObject_TypeCheck(v, api.array_type) || PyObject_TypeCheck(v, api.generic_type) ||
           PyObject_CheckBuffer(v) || !PySequence_Check(v);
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
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Form::error;
        PyErr_Clear();
    }
    return PySequence_Size(v) < 0 ? Form::error : Form::sequence;
}

// What numpy is handed for a sequence whose read failed with a recoverable
// error: a sequence (with a length and items, as numpy tests for one) whose
// every read raises that error again, where the sequence itself could be
// read the second time and hand numpy the caller's live lists.  numpy takes
// it as it would take the sequence: unread where that would be ragged (a
// later item of a row whose shape it knows), and where it reads it, with the
// walk's error, which came through the same PySequence_Fast as numpy's.
struct Unreadable {
    PyObject_HEAD
    PyObject* error;  // the exception
};

PyObject* unreadable_next(PyObject* self) {
    PyObject* error = reinterpret_cast<Unreadable*>(self)->error;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    return nullptr;
}

PyObject* unreadable_item(PyObject* self, Py_ssize_t) { return unreadable_next(self); }

Py_ssize_t unreadable_length(PyObject*) { return 0; }

void unreadable_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_DECREF(reinterpret_cast<Unreadable*>(self)->error);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot unreadable_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(unreadable_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(unreadable_next)},
    {Py_sq_length, reinterpret_cast<void*>(unreadable_length)},
    {Py_sq_item, reinterpret_cast<void*>(unreadable_item)},
    {0, nullptr},
};

PyType_Spec unreadable_spec = {"corvel.unreadable_sequence", sizeof(Unreadable), 0, Py_TPFLAGS_DEFAULT,
                               unreadable_slots};

// Made on first use under the GIL with a plain flag, and kept.
PyTypeObject* unreadable_type = nullptr;

// A new Unreadable holding the pending error, which it clears; null with an
// error set when it cannot be made.
PyObject* unreadable_from_error() {
    py::error_already_set error;
    if (unreadable_type == nullptr) {
        PyObject* type = PyType_FromSpec(&unreadable_spec);
        if (type == nullptr) return nullptr;
        // Instances cannot be made from Python.
        reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
        unreadable_type = reinterpret_cast<PyTypeObject*>(type);
    }
    PyObject* self = unreadable_type->tp_alloc(unreadable_type, 0);
    if (self == nullptr) return nullptr;
    PyObject* value = error.value().ptr();
    Py_INCREF(value);
    reinterpret_cast<Unreadable*>(self)->error = value;
    return self;
}

// The items numpy's conversion reads from `v`, as a new tuple: a list's
// storage taken whole (in one step that runs no code: allocations can start
// the garbage collector, whose finalisers could change the list), a tuple
// itself, or list(v) as numpy takes another sequence.  `v` itself (a new
// reference) when numpy does not expand it, an Unreadable when list(v)
// fails with a recoverable error; null with an error set.
PyObject* items_as_numpy_reads(PyObject* v) {
    switch (numpy_form(v)) {
        case Form::storage:
            if (PyList_CheckExact(v)) return PyList_AsTuple(v);
            break;
        case Form::sequence: {
            PyObject* list = PySequence_Fast(v, "Could not convert object to sequence");
            if (list == nullptr) return recoverable(PyErr_Occurred()) ? unreadable_from_error() : nullptr;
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
    PyObject* read = items_as_numpy_reads(v.ptr());
    if (read == nullptr) {
        // A test that fails with a recoverable error leaves `v` to numpy,
        // which tests it again: numpy's refusal, or its take, stands.
        if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(v);
    }
    auto items = py::reinterpret_steal<py::object>(read);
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
    if (!numpy_numbers_ready) set_up_numpy_numbers();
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
